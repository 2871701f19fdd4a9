#ifndef KESTRIM_PLATFORM_FILE_API_H_
#define KESTRIM_PLATFORM_FILE_API_H_

// The file operations the walk is written against. Every entry is reached
// relative to the open listing of the directory that holds it, so a name is
// resolved once, inside that directory, and never as a path the walk built.

#include <cstdint>

using DWORD = std::uint32_t;

// Reported for a real directory that the walk may descend into.
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
// Asks SetFileAttributesA to make an entry deletable and listable.
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
// Reported, without FILE_ATTRIBUTE_DIRECTORY, for a directory the walk must
// not enter: a mount point, or one that could not be looked at.
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
// GetLastError after FindNextFileA reached the end of a listing cleanly.
constexpr DWORD ERROR_NO_MORE_FILES = 0;
// GetLastError when the entry named does not exist (ENOENT).
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
// GetLastError when no descriptor could be had, even after letting go of
// every one the walk could spare (EMFILE).
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 24;

// Longest entry name a listing delivers, plus the terminator.
constexpr int kMaxNameSize = 256;

// One entry of a listing.
struct WIN32_FIND_DATAA {
  // FILE_ATTRIBUTE_DIRECTORY for a directory that is neither a symbolic link
  // nor a mount point; FILE_ATTRIBUTE_REPARSE_POINT for a directory not to
  // enter; 0 for everything else.
  DWORD dwFileAttributes;
  char cFileName[kMaxNameSize];  // the bare name
  // For a directory: its mode bits, and the device and inode it had when it
  // was looked at, which is what is opened, and changed, later; 0 otherwise.
  unsigned dwPosixMode;
  std::uint64_t nPosixDevice;
  std::uint64_t nPosixInode;
};

// An open listing of one directory.
struct FindListing;
using HANDLE = FindListing*;
constexpr FindListing* INVALID_HANDLE_VALUE = nullptr;

// Opens the directory that the user's `path` names, following links in it as
// the user named them, and holds it, and the directory its last name is in,
// for the run, so that the directory
// checked and confirmed is the one emptied; INVALID_HANDLE_VALUE when it
// cannot be opened for listing. Close it with CloseHandle.
HANDLE OpenTargetDirectory(const char* path);

// Opens a listing of the subdirectory `directory`, an entry that `parent`
// delivered (of `parent` itself when `directory` is null, taking over its
// descriptor), and delivers its first entry; INVALID_HANDLE_VALUE when it
// cannot be listed. A symbolic link is never followed. A directory that lacks
// owner read, write or search permission, and that the program could not empty
// without it, gains them first, but only once it is opened and proved to be the
// one looked at. Directories the walk is below may have their descriptors let
// go to make room (see FindClose).
HANDLE FindFirstFileA(HANDLE parent, const WIN32_FIND_DATAA* directory,
                      WIN32_FIND_DATAA* entry);

// Delivers the next entry; false at the end or on a read error, told apart
// by GetLastError. Entries already delivered may be deleted meanwhile.
bool FindNextFileA(HANDLE listing, WIN32_FIND_DATAA* entry);

// Ends a listing; listings are ended in the reverse order of opening. The
// directory stays open, for deletions and removals inside it, until
// CloseHandle. The listing the walk goes back to is open again, reached
// through this one's ".." and proved to be the same directory, if its
// descriptor was let go; if that fails, its next read fails.
bool FindClose(HANDLE listing);

// Closes a directory opened by OpenTargetDirectory or FindFirstFileA once
// its listing has ended and nothing started inside it is still running.
bool CloseHandle(HANDLE directory);

// True while so many directories are open that the walk should let running
// deletions finish, and the directories they hold be closed, before it opens
// another; the descriptors of directories the walk is below are let go
// first, as far as they can be.
bool HandlesRunningLow();

// Resets the attributes of `entry` of `listing` as a directory left in place
// has them reset (only FILE_ATTRIBUTE_NORMAL is understood): a directory
// gains owner read, write and search permission, changed through a
// descriptor proved to be the directory looked at, never by name; nothing
// else needs a change.
bool SetFileAttributesA(HANDLE listing, const WIN32_FIND_DATAA& entry,
                        DWORD attributes);

// Deletes the non-directory `name` inside `listing`; true when it is gone,
// including when someone else removed it first.
bool DeleteFileA(HANDLE listing, const char* name);

// Removes the empty directory `name` inside `listing`; true when it is gone,
// including when someone else removed it first.
bool RemoveDirectoryA(HANDLE listing, const char* name);

// Removes the emptied target directory, whose listing `target` still holds
// its descriptor, from the directory that held it when it was opened, and
// only by the name it had there; true only when the name still led to it
// and it has no link left after (through a file server, also only when the
// server's fresh listing of that directory shows it under no name). A link
// there, or another directory, stays.
bool RemoveTargetDirectoryA(HANDLE target);

// Lets go of the directory the target was found in, for a run that will
// not remove the target; RemoveTargetDirectoryA fails after.
void ForgetTargetParent();

// Starts deleting the non-directory `name` inside `listing`. Outcomes are
// collected with FinishDeleteFileA in the order deletions were started, and
// all must be collected before `listing` is closed. False, starting nothing,
// while as many outcomes wait to be collected as there is room for: 256, or
// kMaxUncollectedDeletions where the file system's server is far away;
// there a deletion may wait, not yet started, for its directory's turn.
// Once the run is interrupted, nothing more is started.
bool StartDeleteFileA(HANDLE listing, const char* name);

// Removes directory `name` of `parent` as soon as everything started inside
// it has finished, without waiting for anything else; `directory` is its
// handle, whose listing has ended, and is closed then (INVALID_HANDLE_VALUE
// when it was never opened). Each removal that fails is counted in
// FailedDirectoryRemovals.
void RemoveDirectoryWhenEmptyA(HANDLE parent, const char* name,
                               HANDLE directory);

// Takes in deletions that have finished and hands those waiting for their
// directory's turn to the kernel, without waiting; for the file layer to
// call between its own round trips, so that deletions never wait on the
// walk's reads and looks.
void KeepDeletionsGoingA();

// Waits until one directory removal in flight has finished, the removed
// directory's descriptor closed too; false when none is in flight.
bool WaitForRemovalA();

// Waits until one deletion or directory removal in flight has finished,
// whether or not its outcome has been collected; false when none is in
// flight.
bool WaitForRunningA();

// Directory removals that have failed so far.
unsigned long FailedDirectoryRemovals();

// Collects the oldest uncollected deletion: its name (valid until the next
// start), whether the entry is gone, and whether it was ever started (once
// the run is interrupted, deletions not yet started are dropped, and leave
// the entry). With `wait` false only one that has already finished is
// collected. False when there is nothing to collect.
bool FinishDeleteFileA(bool wait, const char** name, bool* deleted,
                       bool* started);

// Deletions whose outcomes may wait to be collected at one time, at most.
// Outcomes are collected in start order, so the walk can be only this many
// deletions ahead of the oldest unfinished one. Where a server far away
// makes each deletion three round trips, done one after another inside a
// directory, the walk would otherwise wait on them: a node_modules tree
// 1 ms away took 37 s with room for 256 and 24 s with room for 2,048.
constexpr int kMaxUncollectedDeletions = 2048;

// The error of the last call that failed: an errno value, or
// ERROR_NO_MORE_FILES after a listing ended cleanly.
DWORD GetLastError();

// True when `path`, exactly as given, names an entry of any kind (a link
// that leads nowhere included), or cannot be looked up for a reason that
// leaves that open (no search permission, say); false when it names nothing.
bool PathNamesAnEntry(const char* path);

// True when `path` names the root directory of the file system, by identity
// rather than by spelling.
bool IsFileSystemRoot(const char* path);

// True when the open `directory` is the root directory of the file system.
bool IsFileSystemRoot(HANDLE directory);

#endif  // KESTRIM_PLATFORM_FILE_API_H_
