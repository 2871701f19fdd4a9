#ifndef KESTRIM_PLATFORM_IDENTITY_H_
#define KESTRIM_PLATFORM_IDENTITY_H_

// What an entry or a held descriptor is: its type, mode, device and inode,
// the facts every check that a name still means what was looked at rests
// on; and the owner permission a directory needs to be emptied, granted
// only through a descriptor proved to be the directory looked at.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "platform/find_data.h"

// Looks at `name` relative to `dir` as statx does, with statx's flags and
// mask. Where statx is refused (kernels before 4.11, some container
// filters) fstatat answers instead: type, mode, device, inode and links are
// the same, but nothing tells a mount's root, so stx_attributes_mask stays 0.
// 0, or -1 with errno set.
int StatAt(int dir, const char* name, int flags, unsigned mask,
           struct statx* out);

// From now on, with `served` (FUSE and network file systems), every proof
// of what an entry or a descriptor is asks the server, never the client's
// cache: a server's own users may change what a name leads to behind the
// client's back, and a server that resolves every call by path follows the
// change.
void ProveFromServer(bool served);

// The statx flags that make a proof ask the server where the file system is
// served: AT_STATX_FORCE_SYNC there, `local` elsewhere.
int ProofFlags(int local);

// True when `name` in `parent`, asked of the server where the file system
// is served, is still directory `inode` of `device`, so that a call by that
// name reaches the directory held; false with errno set otherwise (ESTALE:
// something else).
bool NameLeadsTo(int parent, const char* name, dev_t device, ino_t inode);

// The device of what `st` describes.
dev_t DeviceOf(const struct statx& st);

// True when `fd` holds directory `inode` of `device`, `now` telling how it is
// now; false with errno set otherwise (ESTALE: another one). `flags` adds
// AT_STATX_DONT_SYNC where the facts may come from what the kernel knows.
bool HoldsDirectory(int fd, dev_t device, ino_t inode, int flags,
                    struct statx* now);

// True when `entry` is the root of a mount below a directory of `device`:
// by the kernel's word where it gives one, else by a change of device (a
// bind mount of the same file system is then not told apart).
bool IsMountRoot(const struct statx& entry, dev_t device);

// What a look at an entry found, as its delivery reports it.
struct Look {
  DWORD attributes;  // as WIN32_FIND_DATAA::dwFileAttributes
  unsigned mode;     // for a directory to enter; 0 otherwise
  dev_t device;
  ino_t inode;
};

// Looks at `name` in the directory `dir`, of `device`, which may be a
// directory (`listed_as_dir` when its listing said so), never following a
// link or an automount.
Look LookAtEntry(int dir, dev_t device, const char* name, bool listed_as_dir);

// A descriptor for listing subdirectory `entry` of the directory `parent`,
// proved to be the directory looked at, which may have been a while ago
// (where the file system is served, by the server, through the descriptor's
// name too), and given owner read, write and search permission first where
// it lacks them and the program could not do without; -1 with errno set
// otherwise.
int OpenSubdirectory(int parent, const WIN32_FIND_DATAA& entry);

// Gives subdirectory `entry` of `parent` owner read, write and search
// permission, its other mode bits as they are, through a descriptor proved
// to be the directory looked at; false with errno set when it cannot.
bool GiveOwnerAccess(int parent, const WIN32_FIND_DATAA& entry);

// Forgets that statx was refused, for tests that refuse it and then stop.
void ForgetStatxRefused();

#endif  // KESTRIM_PLATFORM_IDENTITY_H_
