#include "removal/walk.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/process.h"
#include "removal/pending.h"

namespace {

bool IsDots(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Builds "directory/name"; false when it does not fit.
bool JoinPath(char (&path)[kWalkPathSize], const char* directory,
              const char* name) {
  int length = std::snprintf(path, sizeof path, "%s/%s", directory, name);
  return length >= 0 && length < kWalkPathSize;
}

// True when "directory/name" fits the path buffer; a file's full path is
// never shown or used, so it is measured rather than built.
bool PathFits(std::size_t directory_length, const char* name) {
  return directory_length + 1 + std::strlen(name) < kWalkPathSize;
}

// Opens the listing of subdirectory `entry` of `parent`, letting running
// work finish first while descriptors are short, and once more when none
// could be had at all.
HANDLE OpenListing(WalkState& walk, HANDLE parent,
                   const WIN32_FIND_DATAA& entry, WIN32_FIND_DATAA* first) {
  MakeRoomToOpen(walk);
  HANDLE listing = FindFirstFileA(parent, &entry, first);
  if (listing == INVALID_HANDLE_VALUE &&
      GetLastError() == ERROR_TOO_MANY_OPEN_FILES) {
    // What runs holds descriptors; once it is done, some are free.
    FinishAll(walk);
    listing = FindFirstFileA(parent, &entry, first);
  }
  return listing;
}

// Empties and removes one subdirectory; false when the walk must stop. One
// that the stack has no room to enter, or that no descriptor is left to
// open, is left, and reported as failed.
bool RemoveSubdirectory(WalkState& walk, HANDLE listing,
                        const WIN32_FIND_DATAA& entry, const char* path) {
  const char* name = entry.cFileName;
  if (!StackHasRoom()) {
    ReportLeft(walk, name);
    return true;
  }
  WIN32_FIND_DATAA first;
  HANDLE subdirectory = OpenListing(walk, listing, entry, &first);
  DWORD error = GetLastError();
  // An open or read cut short by an interrupt says nothing of the
  // directory; the walk ends there.
  if (subdirectory == INVALID_HANDLE_VALUE && Interrupted()) return false;
  if (subdirectory == INVALID_HANDLE_VALUE &&
      error == ERROR_TOO_MANY_OPEN_FILES) {
    ReportLeft(walk, name);
    return true;
  }
  ReportDirectory(walk, path);
  if (subdirectory != INVALID_HANDLE_VALUE) {
    if (!EmptyDirectory(walk, subdirectory, first, path)) return false;
  } else if (error != ERROR_FILE_NOT_FOUND) {
    ReportUnlisted(walk, path);
    return false;
  }
  // Removed once all inside it is gone (at once if someone else removed it
  // meanwhile); the walk goes on meanwhile.
  RemoveDirectoryWhenEmptyA(listing, name, subdirectory);
  return true;
}

// Deletes one entry of `listing`; false when the walk must stop. An entry
// whose full path would not fit the path buffer is not touched at all: a
// path that cannot be shown in full names nothing sure.
bool RemoveEntry(WalkState& walk, HANDLE listing, const WIN32_FIND_DATAA& entry,
                 const char* directory, std::size_t directory_length) {
  const char* name = entry.cFileName;
  bool recursive = walk.options.Recursive;
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    char path[kWalkPathSize];
    if (!JoinPath(path, directory, name)) {
      ReportLeft(walk, name);
      return true;
    }
    // A directory to be emptied is opened up only where that is needed,
    // as it is opened; one left in place is reset here.
    if (recursive) return RemoveSubdirectory(walk, listing, entry, path);
    SetFileAttributesA(listing, entry, FILE_ATTRIBUTE_NORMAL);
    return true;
  }
  // A directory not to enter is left like any other under /NotRecursive.
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      !recursive) {
    return true;
  }
  if (!PathFits(directory_length, name)) {
    ReportLeft(walk, name);
    return true;
  }
  SetFileAttributesA(listing, entry, FILE_ATTRIBUTE_NORMAL);
  DeleteFile(walk, listing, name);
  return true;
}

// Ends the walk inside `listing` early: lets what was started finish, since
// it may use the descriptor, and only then closes it.
bool Abandon(WalkState& walk, HANDLE listing) {
  FindClose(listing);
  FinishAll(walk);
  CloseHandle(listing);
  return false;
}

}  // namespace

bool EmptyDirectory(WalkState& walk, HANDLE listing, WIN32_FIND_DATAA& entry,
                    const char* directory) {
  std::size_t directory_length = std::strlen(directory);
  do {
    if (IsDots(entry.cFileName)) continue;
    // Once interrupted, nothing more is started.
    if (Interrupted() ||
        !RemoveEntry(walk, listing, entry, directory, directory_length)) {
      return Abandon(walk, listing);
    }
  } while (FindNextFileA(listing, &entry));
  // A listing that broke off has unread entries; that is no success. One
  // broken off by an interrupt is not reported as unlisted.
  if (GetLastError() != ERROR_NO_MORE_FILES) {
    if (Interrupted()) return Abandon(walk, listing);
    ReportUnlisted(walk, directory);
    return Abandon(walk, listing);
  }
  FindClose(listing);
  return true;
}

bool RemoveTarget(const DeleteOptions& options, HANDLE target) {
  WalkState walk{options};
  // The directory the target was found in serves only its removal.
  if (!options.DelRoot) ForgetTargetParent();
  unsigned long failed_removals = FailedDirectoryRemovals();
  // The listing is of the directory opened before the question, never of
  // whatever the path names by now.
  WIN32_FIND_DATAA first;
  HANDLE listing = target != INVALID_HANDLE_VALUE
                       ? FindFirstFileA(target, nullptr, &first)
                       : INVALID_HANDLE_VALUE;
  if (listing == INVALID_HANDLE_VALUE) {
    if (Interrupted()) return false;
    ReportUnlisted(walk, options.Path);
    return false;
  }
  bool listed = EmptyDirectory(walk, listing, first, options.Path);
  FinishAll(walk);
  if (!listed) return false;
  if (FailedDirectoryRemovals() != failed_removals) walk.left_behind = true;
  // Removed while still held, so that what went can be told to be it.
  bool removed = !options.DelRoot || RemoveTargetDirectoryA(listing);
  CloseHandle(listing);
  return removed && !walk.left_behind;
}
