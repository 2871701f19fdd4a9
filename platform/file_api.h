#ifndef KESTRIM_PLATFORM_FILE_API_H_
#define KESTRIM_PLATFORM_FILE_API_H_

// The file operations the walk is written against. Every entry is reached
// relative to the open listing of the directory that holds it, so a name is
// resolved once, inside that directory, and never as a path the walk built.

#include "platform/delete_queue.h"
#include "platform/find_data.h"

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
