#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/file_api.h"
#include "platform/identity.h"
#include "platform/listing.h"
#include "platform/system_calls.h"

static_assert(ERROR_FILE_NOT_FOUND == ENOENT, "errors are errno values");
static_assert(ERROR_TOO_MANY_OPEN_FILES == EMFILE, "errors are errno values");

namespace {

// The user's path may lead through links; it names the target.
constexpr int kTargetFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Holds the directory the target's name is in, to remove it from there.
constexpr int kParentFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// Room for that directory's path: the user's path less its last name.
constexpr std::size_t kMaxParentPathSize = 4096;
// An entry inside the tree is opened only if it is itself a directory.
constexpr int kEntryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Reaches an entry that is itself a directory without reading it, as one
// without read permission must be reached.
constexpr int kLookFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Opens, for reading, what a descriptor holds (".") or its parent ("..").
constexpr int kRelativeFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Looks at an entry itself, never at what a link or automount would show.
constexpr int kStatFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
constexpr unsigned kStatMask = STATX_TYPE | STATX_MODE | STATX_INO;
constexpr mode_t kOwnerAccess = S_IRWXU;
constexpr int kAllAccess = R_OK | W_OK | X_OK;

// Every level of the walk adds at least "/x" to a path that must fit 2048
// characters, so no walk reads more listings at once than this.
constexpr int kMaxListings = 1024;
// Directories open at once: those being read, and those whose deletions are
// still running. Fewer when the descriptor limit is lower.
constexpr int kMaxHandles = 2048;
// Descriptors left at first for everything else: the standard streams, the
// ring, what the program inherited. The first EMFILE tells better.
constexpr int kSpareDescriptors = 16;
// Kept free besides: for a listing about to open, for the look at a locked
// directory before that, and for reaching a directory again on the way back.
constexpr int kReserveDescriptors = 3;
// Open listings keep their unread entries in one stack-like arena: a new
// listing reads in after its parent's entries, which stay until it closes.
constexpr std::size_t kArenaSize = std::size_t{8} << 20;
constexpr std::size_t kReadSize = std::size_t{64} << 10;
// Where entries are deleted in inode order, one read takes in a directory of
// some 100,000 entries whole, so that the order spans all of it.
constexpr std::size_t kSortedReadSize = std::size_t{4} << 20;
// The smallest record a read returns: a header and a one-character name.
constexpr std::size_t kMinRecordSize = 24;
// ext2, ext3 and ext4 keep inodes in tables on disk and list a large
// directory in hash order: deleting in that order touches the tables at
// random, in inode order block after block, a third faster for 100,000
// files. Elsewhere (xfs lists close to inode order already, tmpfs and btrfs
// keep no such tables) it gains nothing.
constexpr long kExtSuperMagic = 0xEF53;
constexpr long kXfsSuperMagic = 0x58465342;
constexpr long kBtrfsSuperMagic = 0x9123683E;
constexpr long kTmpfsMagic = 0x01021994;
// Room for the largest record one read may have to return, kept aligned.
constexpr std::size_t kMinReadSize =
    (sizeof(struct dirent64) + 7) & ~std::size_t{7};
static_assert(kArenaSize >= kMaxListings * kMinReadSize,
              "every level that may come must find room to read");

}  // namespace

namespace {

// The directory the user named, held open from before the question on, and
// the directory that held it then, with its name there, through which alone
// it is removed.
FindListing g_target;
int g_target_parent = -1;
char g_target_name[kMaxNameSize];
// The root directory, as it was before anything was opened.
bool g_root_known = false;
dev_t g_root_device;
ino_t g_root_inode;
// Set when the target's file system keeps a directory's read position
// valid while entries before it are deleted, so that a listing whose
// descriptor was let go reads on from there. Elsewhere (ramfs, overlayfs,
// FUSE) a position counts entries, and entries deleted before it would make
// the count land past entries never read.
bool g_positions_survive = false;
// Open directories, and the free ones among them. A listing the walk is
// below may have let its descriptor go and still hold its place here.
constexpr int kPoolSize = kMaxHandles + kMaxListings;
FindListing g_handles[kPoolSize];
FindListing* g_free_handles[kPoolSize];
int g_free_count = -1;  // -1 until the pool is first used
int g_released = 0;     // handles whose descriptor was let go
int g_handle_budget = kMaxHandles;
// The listings being read, outermost first.
FindListing* g_reading[kMaxListings];
int g_depth = 0;
alignas(8) char g_arena[kArenaSize];
// Set when the target's file system is one whose entries are best deleted
// in inode order; the walk never leaves that file system.
bool g_sort_by_inode = false;
// Where a read's records are put in inode order.
alignas(8) char g_sorted[kSortedReadSize];
std::uint32_t g_order[kSortedReadSize / kMinRecordSize];
DWORD g_last_error = 0;

// Splits `path` into the directory that holds its last component and that
// component's name; false when it has none (the root) or either does not fit.
bool SplitPath(const char* path, char (&parent)[kMaxParentPathSize],
               char (&name)[kMaxNameSize]) {
  std::size_t end = std::strlen(path);
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  std::size_t length = end - start;
  if (length == 0 || length >= sizeof name || start >= sizeof parent) {
    return false;
  }
  std::memcpy(name, path + start, length);
  name[length] = '\0';
  if (start == 0) {
    std::memcpy(parent, ".", 2);
  } else {
    std::memcpy(parent, path, start);
    parent[start] = '\0';
  }
  return true;
}

// Opens the directory `path` names through the directory that holds it,
// which is kept; -1 with errno set when it cannot be opened.
int OpenTarget(const char* path) {
  char parent[kMaxParentPathSize];
  if (!SplitPath(path, parent, g_target_name)) {
    // The root has no parent to remove it from, and is refused anyway.
    return g_system_calls.openat(AT_FDCWD, path, kTargetFlags);
  }
  g_target_parent = g_system_calls.openat(AT_FDCWD, parent, kParentFlags);
  if (g_target_parent < 0) return -1;
  return g_system_calls.openat(g_target_parent, g_target_name, kTargetFlags);
}

void CloseTargetParent() {
  if (g_target_parent >= 0) g_system_calls.close(g_target_parent);
  g_target_parent = -1;
}

// True for the file systems whose read positions survive deletions: ext2,
// ext3 and ext4 (hashes), xfs and btrfs (places and indexes that never
// move), and tmpfs from Linux 6.6 on (stable offsets; before, a count).
bool PositionsSurviveDeletions(long type) {
  switch (type) {
    case kExtSuperMagic:
    case kXfsSuperMagic:
    case kBtrfsSuperMagic:
      return true;
    case kTmpfsMagic: {
      struct utsname system;
      unsigned major = 0;
      unsigned minor = 0;
      return ::uname(&system) == 0 &&
             std::sscanf(system.release, "%u.%u", &major, &minor) == 2 &&
             (major > 6 || (major == 6 && minor >= 6));
    }
    default:
      return false;
  }
}

bool Fail(int error) {
  g_last_error = static_cast<DWORD>(error);
  return false;
}

bool Gone(int result) {
  // Someone else removing the entry first leaves what was asked for.
  return result == 0 || errno == ENOENT || Fail(errno);
}

bool IsDots(const char* name) {
  return name[0] == '.' &&
         (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

char* NextFreeByte() {
  if (g_depth == 0) return g_arena;
  const FindListing& top = *g_reading[g_depth - 1];
  std::size_t end = static_cast<std::size_t>(top.buffer - g_arena) + top.filled;
  return g_arena + ((end + 7) & ~std::size_t{7});
}

// What a look at an entry found, as its delivery reports it.
struct Look {
  DWORD attributes;
  unsigned mode;
  dev_t device;
  ino_t inode;
};

// Looks at an entry that may be a directory; `listed_as_dir` when the
// listing itself said so.
Look LookAtEntry(const FindListing* listing, const char* name,
                 bool listed_as_dir) {
  struct statx st;
  // An entry that cannot be looked at is left to be deleted as a file; that
  // fails for a directory and is reported then.
  if (StatAt(listing->fd, name, kStatFlags, kStatMask, &st) != 0) {
    return {listed_as_dir ? FILE_ATTRIBUTE_REPARSE_POINT : 0, 0, 0, 0};
  }
  if (!S_ISDIR(st.stx_mode)) return {0, 0, 0, 0};
  if (IsMountRoot(st, listing->device))
    return {FILE_ATTRIBUTE_REPARSE_POINT, 0, 0, 0};
  return {FILE_ATTRIBUTE_DIRECTORY, st.stx_mode & 07777U, DeviceOf(st),
          static_cast<ino_t>(st.stx_ino)};
}

// A record whose entry was looked at as soon as it was read carries what
// the look found in place of what the listing said, until it is delivered:
// its type becomes one of these, its inode the inode looked at, and its
// offset, which nothing reads, the mode and the device.
constexpr unsigned char kLookedFile = 0x80;
constexpr unsigned char kLookedNotEntered = 0x81;
constexpr unsigned char kLookedDirectory = 0x82;

unsigned char TypeAt(const char* record) {
  return static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
}

bool WasLooked(unsigned char type) { return type >= kLookedFile; }

// Keeps `look` in `record`; false, keeping nothing, for a device whose number
// does not fit, so that the entry is looked at again when delivered.
bool KeepLook(char* record, const Look& look) {
  unsigned char type = kLookedFile;
  std::uint64_t packed = 0;
  if (look.attributes == FILE_ATTRIBUTE_REPARSE_POINT) {
    type = kLookedNotEntered;
  } else if (look.attributes == FILE_ATTRIBUTE_DIRECTORY) {
    std::uint64_t major = ::major(look.device);
    std::uint64_t minor = ::minor(look.device);
    if (major > 0xffff || minor > 0xffffffff) return false;
    type = kLookedDirectory;
    packed = std::uint64_t{look.mode} << 48 | major << 32 | minor;
    std::uint64_t inode = look.inode;
    std::memcpy(record + offsetof(struct dirent64, d_ino), &inode,
                sizeof inode);
  }
  std::memcpy(record + offsetof(struct dirent64, d_off), &packed,
              sizeof packed);
  record[offsetof(struct dirent64, d_type)] = static_cast<char>(type);
  return true;
}

Look KeptLook(const char* record) {
  unsigned char type = TypeAt(record);
  if (type == kLookedFile) return {0, 0, 0, 0};
  if (type == kLookedNotEntered) {
    return {FILE_ATTRIBUTE_REPARSE_POINT, 0, 0, 0};
  }
  std::uint64_t packed;
  std::memcpy(&packed, record + offsetof(struct dirent64, d_off),
              sizeof packed);
  ino_t inode;
  static_assert(sizeof inode == sizeof(std::uint64_t), "d_ino holds an inode");
  std::memcpy(&inode, record + offsetof(struct dirent64, d_ino), sizeof inode);
  auto major = static_cast<unsigned>(packed >> 32 & 0xffff);
  auto minor = static_cast<unsigned>(packed & 0xffffffff);
  return {FILE_ATTRIBUTE_DIRECTORY, static_cast<unsigned>(packed >> 48),
          makedev(major, minor), inode};
}

bool MayBeDirectory(unsigned char type) {
  return type == DT_DIR || type == DT_UNKNOWN;
}

const char* NameAt(const char* record) {
  return record + offsetof(struct dirent64, d_name);
}

bool Deliver(const char* name, const Look& look, WIN32_FIND_DATAA* entry) {
  std::size_t length = ::strnlen(name, kMaxNameSize);
  if (length == kMaxNameSize) return Fail(ENAMETOOLONG);
  std::memcpy(entry->cFileName, name, length + 1);
  entry->dwFileAttributes = look.attributes;
  entry->dwPosixMode = look.mode;
  entry->nPosixDevice = look.device;
  entry->nPosixInode = look.inode;
  return true;
}

// Delivers the entry of `record`, looking at it now unless that was done as
// it was read.
bool Describe(const FindListing* listing, const char* record,
              WIN32_FIND_DATAA* entry) {
  const char* name = NameAt(record);
  unsigned char type = TypeAt(record);
  Look look = {0, 0, 0, 0};
  if (IsDots(name)) {
    look.attributes = FILE_ATTRIBUTE_DIRECTORY;
  } else if (WasLooked(type)) {
    look = KeptLook(record);
  } else if (MayBeDirectory(type)) {
    look = LookAtEntry(listing, name, type == DT_DIR);
  }
  return Deliver(name, look, entry);
}

// How much the next listing may read at once: as much as it likes, less
// what every deeper level that may still come needs to read at all, so that
// no tree whose paths fit runs out of room however full its directories.
std::size_t ReadSizeAt(const char* buffer) {
  auto room = static_cast<std::size_t>(g_arena + kArenaSize - buffer);
  std::size_t reserve =
      static_cast<std::size_t>(kMaxListings - g_depth - 1) * kMinReadSize;
  if (room < reserve + kMinReadSize) return 0;
  std::size_t size = (room - reserve) & ~std::size_t{7};
  // Where positions do not survive deletions, a directory read whole never
  // needs one.
  bool whole = g_sort_by_inode || !g_positions_survive;
  return std::min(size, whole ? kSortedReadSize : kReadSize);
}

// Fills the pool and sizes the budget to the descriptor limit in force.
void SetUpHandles() {
  for (int i = 0; i < kPoolSize; ++i) g_free_handles[i] = &g_handles[i];
  g_free_count = kPoolSize;
  g_released = 0;
  g_handle_budget = kMaxHandles;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < rlim_t{kMaxHandles + kSpareDescriptors}) {
    g_handle_budget = static_cast<int>(limit.rlim_cur) - kSpareDescriptors;
  }
}

// Descriptors held by handles now.
int DescriptorsHeld() { return kPoolSize - g_free_count - g_released; }

bool ShortOfDescriptors() {
  return g_free_count >= 0 &&
         DescriptorsHeld() + kReserveDescriptors > g_handle_budget;
}

FindListing* TakeHandle() {
  if (g_free_count < 0) SetUpHandles();
  if (g_free_count == 0) return nullptr;
  return g_free_handles[--g_free_count];
}

// True when `listing`'s descriptor may be let go: nothing running uses it,
// and its listing can go on once it is had again. One read to its end reads
// nothing more; another reads on from where it stopped only where positions
// survive deletions, and elsewhere from the start, which it may do once, so
// that a subdirectory that stays cannot bring the walk back to it forever.
bool MayLetGo(const FindListing* listing) {
  if (listing->fd < 0 || listing->pinned || listing->outstanding != 0) {
    return false;
  }
  return listing->at_end || g_positions_survive || !listing->rewound;
}

// Lets go of the descriptor of the outermost listing the walk is below that
// may let it go; false when there is none. The target's own listing is
// kept, so that the walk always holds the directory it was asked to empty.
bool ReleaseAncestor() {
  for (int i = 1; i + 1 < g_depth; ++i) {
    FindListing* listing = g_reading[i];
    if (!MayLetGo(listing)) continue;
    off_t position = 0;
    if (!listing->at_end && g_positions_survive) {
      position = ::lseek(listing->fd, 0, SEEK_CUR);
      if (position < 0) continue;
    }
    // Read again from the start, it delivers what stays once more: what
    // failed is reported again, and nothing is skipped.
    if (!listing->at_end && !g_positions_survive) listing->rewound = true;
    g_system_calls.close(listing->fd);
    listing->fd = -1;
    listing->resume = position;
    ++g_released;
    return true;
  }
  return false;
}

// Runs `open` until it has a descriptor, letting go of ancestors', or
// waiting for running deletions, whose directories hold some, while the
// process has none to spare; -1 with errno set when it cannot.
template <typename Open>
int OpenLettingGo(Open open) {
  for (;;) {
    int fd = open();
    if (fd >= 0 || !OutOfDescriptors(errno)) return fd;
    // This is as many as the process may have.
    g_handle_budget = DescriptorsHeld();
    if (!ReleaseAncestor() && !WaitForRunningA()) {
      errno = EMFILE;
      return -1;
    }
  }
}

// Gives the directory that `look` holds owner read, write and search
// permission, its other mode bits as they are, unless the program can do
// without (root can, and so can anyone the group or other bits let in).
void GrantOwnerAccess(int look, const struct statx& now) {
  auto mode = static_cast<mode_t>(now.stx_mode & 07777);
  if ((mode & kOwnerAccess) == kOwnerAccess ||
      g_system_calls.faccessat(look, "", kAllAccess,
                               AT_EACCESS | AT_EMPTY_PATH) == 0) {
    return;
  }
  // Should this fail, as for someone else's directory, opening it says so.
  g_system_calls.fchmodat(look, "", mode | kOwnerAccess, AT_EMPTY_PATH);
}

// A descriptor that reaches subdirectory `entry` of `listing` without reading
// it, proved to be the very directory looked at, so that a name swapped
// meanwhile (for a link, or a hard link to a file elsewhere) cannot turn
// what is done through it elsewhere; -1 with errno set otherwise. `now` is
// how the directory is now.
int LookAt(const FindListing* listing, const WIN32_FIND_DATAA& entry,
           struct statx* now) {
  int look = g_system_calls.openat(listing->fd, entry.cFileName, kLookFlags);
  if (look < 0) return -1;
  if (HoldsDirectory(look, static_cast<dev_t>(entry.nPosixDevice),
                     static_cast<ino_t>(entry.nPosixInode), 0, now)) {
    return look;
  }
  int error = errno;
  g_system_calls.close(look);
  errno = error;
  return -1;
}

// Opens for listing subdirectory `entry`, which lacks owner read, write or
// search permission, having given them to it first where they are needed.
int OpenLocked(const FindListing* listing, const WIN32_FIND_DATAA& entry) {
  struct statx now;
  int look = LookAt(listing, entry, &now);
  if (look < 0) return -1;
  GrantOwnerAccess(look, now);
  int fd = g_system_calls.openat(look, ".", kRelativeFlags);
  int error = errno;
  g_system_calls.close(look);
  errno = error;
  return fd;
}

// A descriptor for listing `directory` of `parent`, proved to be the
// directory looked at, which may have been a while ago; -1 with errno set
// when it cannot be opened.
int OpenDirectory(const FindListing* parent,
                  const WIN32_FIND_DATAA& directory) {
  if ((directory.dwPosixMode & kOwnerAccess) != kOwnerAccess) {
    return OpenLocked(parent, directory);
  }
  // Nearly every directory lets its owner in: no look through O_PATH first.
  int fd = g_system_calls.openat(parent->fd, directory.cFileName, kEntryFlags);
  struct statx now;
  // Type, device and inode never change: the kernel's word is enough.
  if (fd < 0 || HoldsDirectory(fd, static_cast<dev_t>(directory.nPosixDevice),
                               static_cast<ino_t>(directory.nPosixInode),
                               AT_STATX_DONT_SYNC, &now)) {
    return fd;
  }
  int error = errno;
  g_system_calls.close(fd);
  errno = error;
  return -1;
}

// The descriptor of `parent`, which its listing takes over: a listing needs
// no second descriptor of a directory already open.
int TakeOver(FindListing* parent) {
  int fd = parent->fd;
  parent->fd = -1;
  if (fd < 0) errno = EBADF;
  return fd;
}

// Has the descriptor of `listing`, let go, again, through `child`'s "..":
// only the directory it was, read on from where it stopped. Otherwise the
// listing is lost, and its next read fails.
void ReachAgain(FindListing* listing, const FindListing* child) {
  if (listing->fd >= 0 || listing->lost != 0) return;
  // Directories whose deletions are still running hold descriptors too.
  while (ShortOfDescriptors() && (ReleaseAncestor() || WaitForRunningA())) {
  }
  int fd = OpenLettingGo(
      [&] { return g_system_calls.openat(child->fd, "..", kRelativeFlags); });
  if (fd < 0) {
    listing->lost = errno;
    return;
  }
  struct statx now;
  if (!HoldsDirectory(fd, listing->device, listing->inode, 0, &now)) {
    listing->lost = errno;
  } else if (!listing->at_end &&
             ::lseek(fd, listing->resume, SEEK_SET) != listing->resume) {
    listing->lost = ESTALE;
  } else {
    listing->fd = fd;
    --g_released;
    return;
  }
  g_system_calls.close(fd);
}

std::uint64_t InodeAt(const char* buffer, std::uint32_t offset) {
  std::uint64_t inode;
  std::memcpy(&inode, buffer + offset + offsetof(struct dirent64, d_ino),
              sizeof inode);
  return inode;
}

std::uint16_t LengthAt(const char* buffer, std::size_t offset) {
  std::uint16_t length;
  std::memcpy(&length, buffer + offset + offsetof(struct dirent64, d_reclen),
              sizeof length);
  return length;
}

// Puts the `filled` bytes of records in `buffer` in increasing inode order.
void SortByInode(char* buffer, std::size_t filled) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < filled; at += LengthAt(buffer, at)) {
    g_order[count++] = static_cast<std::uint32_t>(at);
  }
  std::sort(g_order, g_order + count, [&](std::uint32_t a, std::uint32_t b) {
    return InodeAt(buffer, a) < InodeAt(buffer, b);
  });
  std::size_t to = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t length = LengthAt(buffer, g_order[i]);
    std::memcpy(g_sorted + to, buffer + g_order[i], length);
    to += length;
  }
  std::memcpy(buffer, g_sorted, filled);
}

// Looks at every entry of a read that may be a directory before any entry
// is delivered. Where each call is a round trip to a server, a look made
// after deletions have started in the directory waits for them all, as
// they change it and a look only reads it.
void LookAhead(FindListing* listing) {
  for (std::size_t at = 0; at < listing->filled;
       at += LengthAt(listing->buffer, at)) {
    char* record = listing->buffer + at;
    const char* name = NameAt(record);
    unsigned char type = TypeAt(record);
    if (!MayBeDirectory(type) || IsDots(name) ||
        ::strnlen(name, kMaxNameSize) == kMaxNameSize) {
      continue;
    }
    KeepLook(record, LookAtEntry(listing, name, type == DT_DIR));
  }
}

// Reads the next entries of `listing`, on until the buffer is full or the
// directory ends, and looks ahead at them. Reading on makes the reads of a
// directory come before the deletions in it, which a server would make them
// wait for, and, where entries go in inode order, keeps the order from
// hanging on how much each read returned: a read returns early while the
// ring has outcomes to deliver.
bool Refill(FindListing* listing) {
  if (listing->at_end) return Fail(ERROR_NO_MORE_FILES);
  if (listing->read_error != 0) return Fail(listing->read_error);
  std::size_t filled = 0;
  do {
    ssize_t n = g_system_calls.getdents64(listing->fd, listing->buffer + filled,
                                          listing->capacity - filled);
    // A directory removed while open is listed with ENOENT: it holds
    // nothing more.
    if (n == 0 || (n < 0 && errno == ENOENT)) {
      listing->at_end = true;
      break;
    }
    if (n < 0) {
      if (filled == 0) return Fail(errno);
      // What was read is delivered first; the listing breaks off after it.
      listing->read_error = errno;
      break;
    }
    filled += static_cast<std::size_t>(n);
  } while (listing->capacity - filled >= kMinReadSize);
  if (filled == 0) return Fail(ERROR_NO_MORE_FILES);
  listing->filled = filled;
  listing->next = 0;
  if (g_sort_by_inode) SortByInode(listing->buffer, listing->filled);
  LookAhead(listing);
  return true;
}

}  // namespace

HANDLE OpenTargetDirectory(const char* path) {
  // Known before anything is open, so that nothing after asks the root.
  struct stat root;
  g_root_known = ::stat("/", &root) == 0;
  g_root_device = root.st_dev;
  g_root_inode = root.st_ino;
  g_target = FindListing{};
  g_target_parent = -1;
  int fd = OpenTarget(path);
  struct statx self;
  if (fd < 0 ||
      StatAt(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &self) != 0) {
    int error = errno;
    if (fd >= 0) g_system_calls.close(fd);
    CloseTargetParent();
    Fail(error);
    return INVALID_HANDLE_VALUE;
  }
  struct statfs file_system;
  long type = ::fstatfs(fd, &file_system) == 0 ? file_system.f_type : 0;
  g_sort_by_inode = type == kExtSuperMagic;
  g_positions_survive = PositionsSurviveDeletions(type);
  g_target.fd = fd;
  g_target.device = DeviceOf(self);
  g_target.inode = self.stx_ino;
  return &g_target;
}

HANDLE FindFirstFileA(HANDLE parent, const WIN32_FIND_DATAA* directory,
                      WIN32_FIND_DATAA* entry) {
  char* buffer = NextFreeByte();
  std::size_t size = g_depth < kMaxListings ? ReadSizeAt(buffer) : 0;
  if (size == 0) {
    Fail(ENOMEM);
    return INVALID_HANDLE_VALUE;
  }
  FindListing* listing = TakeHandle();
  if (listing == nullptr) {
    Fail(EMFILE);
    return INVALID_HANDLE_VALUE;
  }
  auto open = [&] { return OpenDirectory(parent, *directory); };
  int fd = directory == nullptr ? TakeOver(parent) : OpenLettingGo(open);
  if (fd < 0) {
    Fail(OutOfDescriptors(errno) ? EMFILE : errno);
    g_free_handles[g_free_count++] = listing;
    return INVALID_HANDLE_VALUE;
  }
  *listing = FindListing{};
  listing->fd = fd;
  listing->reading = true;
  listing->buffer = buffer;
  listing->capacity = size;
  listing->device = directory != nullptr
                        ? static_cast<dev_t>(directory->nPosixDevice)
                        : parent->device;
  listing->inode = directory != nullptr
                       ? static_cast<ino_t>(directory->nPosixInode)
                       : parent->inode;
  g_reading[g_depth++] = listing;
  if (FindNextFileA(listing, entry)) return listing;
  if (g_last_error == ERROR_NO_MORE_FILES) {
    // Only a directory removed while open lists nothing, not even its dots;
    // starting it with "." keeps every listing's first entry real.
    Deliver(".", {FILE_ATTRIBUTE_DIRECTORY, 0, 0, 0}, entry);
    return listing;
  }
  DWORD error = g_last_error;
  FindClose(listing);
  CloseHandle(listing);
  Fail(static_cast<int>(error));
  return INVALID_HANDLE_VALUE;
}

bool FindNextFileA(HANDLE listing, WIN32_FIND_DATAA* entry) {
  if (listing->lost != 0) return Fail(listing->lost);
  if (listing->next >= listing->filled && !Refill(listing)) return false;
  const char* record = listing->buffer + listing->next;
  listing->next += LengthAt(listing->buffer, listing->next);
  return Describe(listing, record, entry);
}

bool FindClose(HANDLE listing) {
  listing->reading = false;
  while (g_depth > 0 && !g_reading[g_depth - 1]->reading) --g_depth;
  if (g_depth > 0) ReachAgain(g_reading[g_depth - 1], listing);
  return true;
}

bool CloseHandle(HANDLE directory) {
  bool closed = true;
  if (directory == &g_target) CloseTargetParent();
  if (directory->fd < 0) {
    // The target's own descriptor may have been taken over by its listing.
    if (directory != &g_target) --g_released;
  } else if (!directory->pinned) {
    closed = g_system_calls.close(directory->fd) == 0 || Fail(errno);
  }
  if (directory != &g_target) g_free_handles[g_free_count++] = directory;
  return closed;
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
  struct statx now;
  int look = LookAt(listing, entry, &now);
  if (look < 0) return Fail(errno);
  bool changed =
      g_system_calls.fchmodat(look, "", (now.stx_mode & 07777) | kOwnerAccess,
                              AT_EMPTY_PATH) == 0;
  int error = errno;
  g_system_calls.close(look);
  return changed || Fail(error);
}

bool DeleteFileA(HANDLE listing, const char* name) {
  return Gone(g_system_calls.unlinkat(listing->fd, name, 0));
}

bool RemoveDirectoryA(HANDLE listing, const char* name) {
  return Gone(g_system_calls.unlinkat(listing->fd, name, AT_REMOVEDIR));
}

bool RemoveTargetDirectoryA(HANDLE target) {
  if (g_target_parent < 0) return Fail(EINVAL);
  // The name is looked up in the parent held since the start, never along
  // the path again, and must still be the directory emptied.
  struct statx now;
  if (StatAt(g_target_parent, g_target_name, kStatFlags, kStatMask, &now) !=
      0) {
    return Fail(errno);
  }
  if (!S_ISDIR(now.stx_mode) || DeviceOf(now) != g_target.device ||
      now.stx_ino != g_target.inode) {
    return Fail(ESTALE);
  }
  if (g_system_calls.unlinkat(g_target_parent, g_target_name, AT_REMOVEDIR) !=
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
  return after.stx_nlink == 0 || Fail(ESTALE);
}

DWORD GetLastError() { return g_last_error; }

bool PathNamesAnEntry(const char* path) {
  struct statx st;
  return StatAt(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &st) == 0 ||
         (errno != ENOENT && errno != ENOTDIR);
}

bool IsFileSystemRoot(const char* path) {
  struct stat target;
  struct stat root;
  return ::stat(path, &target) == 0 && ::stat("/", &root) == 0 &&
         target.st_dev == root.st_dev && target.st_ino == root.st_ino;
}

bool IsFileSystemRoot(HANDLE directory) {
  return directory == &g_target && g_root_known &&
         g_root_device == g_target.device && g_root_inode == g_target.inode;
}

void ForgetHandles() { g_free_count = -1; }
