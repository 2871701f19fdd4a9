// The file operations the walk calls, over the three parts beneath them:
// reading listings (listing_reader), the descriptor window
// (descriptor_window) and identity and mode checks (identity). The target
// the user named, and the directory it was found in, are held here.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/deletion_policy.h"
#include "platform/descriptor_window.h"
#include "platform/file_api.h"
#include "platform/identity.h"
#include "platform/listing.h"
#include "platform/listing_reader.h"
#include "platform/open_ahead.h"
#include "platform/process.h"
#include "platform/system_calls.h"
#include "platform/upcalls.h"

const Upcalls g_upcalls = {KeepDeletionsGoingA, WaitForRunningA, OpenAhead,
                           DropOpenedAhead, DescriptorsOpenedAhead};

static_assert(ERROR_FILE_NOT_FOUND == ENOENT, "errors are errno values");
static_assert(ERROR_TOO_MANY_OPEN_FILES == EMFILE, "errors are errno values");

namespace {

// The user's path may lead through links; it names the target.
constexpr int kTargetFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Lists the directory the target's name is in, afresh, after its removal.
constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Holds the directory the target's name is in, to remove it from there.
constexpr int kHolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// Room for that directory's path: the user's path less its last name.
constexpr std::size_t kMaxHolderPathSize = 4096;
// Looks at an entry itself, never at what a link or automount would show.
constexpr int kStatFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
constexpr unsigned kStatMask = STATX_TYPE | STATX_MODE | STATX_INO;
constexpr mode_t kOwnerAccess = S_IRWXU;

// The directory the user named, held open from before the question on, and
// the directory that held it then, with its name there, through which alone
// it is removed; and the root directory as it was before anything was
// opened.
struct Target {
  FindListing directory;
  int holder = -1;
  char name[kMaxNameSize];
  bool root_known = false;
  dev_t root_device;
  ino_t root_inode;
};

Target g_target;

bool Gone(int result) {
  // Someone else removing the entry first leaves what was asked for.
  return result == 0 || errno == ENOENT || Fail(errno);
}

// Splits `path` into the directory that holds its last component and that
// component's name; false when it has none (the root) or either does not fit.
bool SplitPath(const char* path, char (&holder)[kMaxHolderPathSize],
               char (&name)[kMaxNameSize]) {
  std::size_t end = std::strlen(path);
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  std::size_t length = end - start;
  if (length == 0 || length >= sizeof name || start >= sizeof holder) {
    return false;
  }
  std::memcpy(name, path + start, length);
  name[length] = '\0';
  if (start == 0) {
    std::memcpy(holder, ".", 2);
  } else {
    std::memcpy(holder, path, start);
    holder[start] = '\0';
  }
  return true;
}

// Opens the directory `path` names through the directory that holds it,
// which is kept; -1 with errno set when it cannot be opened.
int OpenTarget(const char* path) {
  char holder[kMaxHolderPathSize];
  if (!SplitPath(path, holder, g_target.name)) {
    // The root has no parent to remove it from, and is refused anyway.
    return g_system_calls.openat(AT_FDCWD, path, kTargetFlags);
  }
  g_target.holder = g_system_calls.openat(AT_FDCWD, holder, kHolderFlags);
  if (g_target.holder < 0) return -1;
  return g_system_calls.openat(g_target.holder, g_target.name, kTargetFlags);
}

void CloseHolder() {
  if (g_target.holder >= 0) g_system_calls.close(g_target.holder);
  g_target.holder = -1;
}

// True when the directory the target was found in, listed afresh by its
// server, holds no entry numbered `inode`. Through a server, a removal by
// name removes whatever the name leads to on the server when it gets
// there, the client then clears the links of the directory it holds
// itself, and asks of that directory, dead to it, go unanswered; but a
// server that keeps its file system's inode numbers lists the emptied
// directory under any name it was moved to beside it.
bool ParentListsNoInode(ino_t inode) {
  int fd = g_system_calls.openat(g_target.holder, ".", kListFlags);
  if (fd < 0) return false;
  alignas(8) char records[32 << 10];
  bool seen = false;
  for (;;) {
    ssize_t n = g_system_calls.getdents64(fd, records, sizeof records);
    if (n <= 0) {
      seen = seen || n < 0;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* record =
          reinterpret_cast<const struct dirent64*>(records + at);
      seen = seen || record->d_ino == inode;
      at += record->d_reclen;
    }
  }
  g_system_calls.close(fd);
  return !seen;
}

// The descriptor of `parent`, which its listing takes over: a listing needs
// no second descriptor of a directory already open.
int TakeOver(FindListing* parent) {
  int fd = parent->fd;
  parent->fd = -1;
  if (fd < 0) errno = EBADF;
  return fd;
}

}  // namespace

HANDLE OpenTargetDirectory(const char* path) {
  // Known before anything is open, so that nothing after asks the root.
  struct stat root;
  g_target.root_known = ::stat("/", &root) == 0;
  g_target.root_device = root.st_dev;
  g_target.root_inode = root.st_ino;
  g_target.directory = FindListing{};
  g_target.holder = -1;
  int fd = OpenTarget(path);
  struct statx self;
  if (fd < 0 ||
      StatAt(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &self) != 0) {
    int error = errno;
    if (fd >= 0) g_system_calls.close(fd);
    CloseHolder();
    Fail(error);
    return INVALID_HANDLE_VALUE;
  }
  struct statfs file_system;
  long type = ::fstatfs(fd, &file_system) == 0 ? file_system.f_type : 0;
  SetReadOrder(type);
  SetFileSystemType(type);
  ProveFromServer(FileSystemIsServed());
  g_target.directory.fd = fd;
  g_target.directory.device = DeviceOf(self);
  g_target.directory.inode = self.stx_ino;
  return &g_target.directory;
}

HANDLE FindFirstFileA(HANDLE parent, const WIN32_FIND_DATAA* directory,
                      WIN32_FIND_DATAA* entry) {
  char* buffer;
  std::size_t capacity;
  if (!FindRoomToRead(&buffer, &capacity)) {
    Fail(ENOMEM);
    return INVALID_HANDLE_VALUE;
  }
  FindListing* listing = TakeHandle();
  if (listing == nullptr) {
    Fail(EMFILE);
    return INVALID_HANDLE_VALUE;
  }
  auto open = [&] { return OpenSubdirectory(parent->fd, *directory); };
  std::size_t read_ahead = 0;
  bool at_end = false;
  int read_error = 0;
  int fd;
  if (directory == nullptr) {
    fd = TakeOver(parent);
  } else {
    fd = TakeOpenedAhead(parent, *directory, listing, buffer, capacity,
                         &read_ahead, &at_end, &read_error);
    if (fd < 0 && !Interrupted()) fd = OpenLettingGo(open);
    if (fd < 0 && Interrupted()) errno = EINTR;
    // Once the walk is in a directory's first subdirectory, it will go on
    // to the next ones.
    if (fd >= 0) OpenAhead(parent);
  }
  if (fd < 0) {
    Fail(OutOfDescriptors(errno) ? EMFILE : errno);
    GiveBackHandle(listing);
    return INVALID_HANDLE_VALUE;
  }
  *listing = FindListing{};
  listing->fd = fd;
  listing->buffer = buffer;
  listing->capacity = capacity;
  listing->read_ahead = read_ahead;
  listing->at_end = at_end;
  listing->read_error = read_error;
  listing->device = directory != nullptr
                        ? static_cast<dev_t>(directory->nPosixDevice)
                        : parent->device;
  listing->inode = directory != nullptr
                       ? static_cast<ino_t>(directory->nPosixInode)
                       : parent->inode;
  StartReading(listing);
  if (FindNextFileA(listing, entry)) return listing;
  if (GetLastError() == ERROR_NO_MORE_FILES) {
    // Only a directory removed while open lists nothing, not even its dots;
    // starting it with "." keeps every listing's first entry real.
    DeliverEntry(".", {FILE_ATTRIBUTE_DIRECTORY, 0, 0, 0}, entry);
    return listing;
  }
  DWORD error = GetLastError();
  FindClose(listing);
  CloseHandle(listing);
  Fail(static_cast<int>(error));
  return INVALID_HANDLE_VALUE;
}

bool FindNextFileA(HANDLE listing, WIN32_FIND_DATAA* entry) {
  if (listing->lost != 0) return Fail(listing->lost);
  return ReadNextEntry(listing, entry);
}

bool FindClose(HANDLE listing) {
  DropOpenedAhead(listing);
  FindListing* parent = StopReading(listing);
  if (parent != nullptr) ReachAgain(parent, listing);
  return true;
}

bool CloseHandle(HANDLE directory) {
  if (directory != &g_target.directory) return CloseListing(directory);
  CloseHolder();
  // Its descriptor may have been taken over by its listing.
  if (directory->fd < 0 || directory->pinned) return true;
  return g_system_calls.close(directory->fd) == 0 || Fail(errno);
}

bool HandlesRunningLow() {
  while (ShortOfDescriptors() && ReleaseAncestor()) {
  }
  return ShortOfDescriptors();
}

bool SetFileAttributesA(HANDLE listing, const WIN32_FIND_DATAA& entry,
                        DWORD attributes) {
  if (attributes != FILE_ATTRIBUTE_NORMAL) return Fail(EINVAL);
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return true;
  auto mode = static_cast<mode_t>(entry.dwPosixMode);
  if ((mode & kOwnerAccess) == kOwnerAccess) return true;
  return GiveOwnerAccess(listing->fd, entry) || Fail(errno);
}

bool DeleteFileA(HANDLE listing, const char* name) {
  return Gone(g_system_calls.unlinkat(listing->fd, name, 0));
}

bool RemoveDirectoryA(HANDLE listing, const char* name) {
  return Gone(g_system_calls.unlinkat(listing->fd, name, AT_REMOVEDIR));
}

bool RemoveTargetDirectoryA(HANDLE target) {
  if (g_target.holder < 0) return Fail(EINVAL);
  // The name is looked up in the directory held since the start, never
  // along the path again, and must still be the directory emptied.
  struct statx now;
  if (StatAt(g_target.holder, g_target.name, kStatFlags | ProofFlags(0),
             kStatMask, &now) != 0) {
    return Fail(errno);
  }
  if (!S_ISDIR(now.stx_mode) || DeviceOf(now) != g_target.directory.device ||
      now.stx_ino != g_target.directory.inode) {
    return Fail(ESTALE);
  }
  if (g_system_calls.unlinkat(g_target.holder, g_target.name, AT_REMOVEDIR) !=
      0) {
    return Fail(errno);
  }
  // The name may have been exchanged for another empty directory between
  // the look and the removal; only the emptied one, still held, having no
  // link left proves that it is what went.
  struct statx after;
  if (StatAt(target->fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_NLINK,
             &after) != 0) {
    return Fail(errno);
  }
  if (after.stx_nlink != 0) return Fail(ESTALE);
  return !FileSystemIsServed() ||
         ParentListsNoInode(g_target.directory.inode) || Fail(ESTALE);
}

void ForgetTargetParent() { CloseHolder(); }

bool PathNamesAnEntry(const char* path) {
  struct statx st;
  // A name too long for any entry names nothing either.
  return StatAt(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &st) == 0 ||
         (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG);
}

bool IsFileSystemRoot(const char* path) {
  struct stat target;
  struct stat root;
  return ::stat(path, &target) == 0 && ::stat("/", &root) == 0 &&
         target.st_dev == root.st_dev && target.st_ino == root.st_ino;
}

bool IsFileSystemRoot(HANDLE directory) {
  const Target& t = g_target;
  return directory == &t.directory && t.root_known &&
         t.root_device == t.directory.device &&
         t.root_inode == t.directory.inode;
}

void ResetDeletionRing() {
  ResetDeleteQueue();
  ResetOpenAhead();
  ResetDeletionPolicy();
  ForgetHandles();
  ForgetStatxRefused();
}
