#include <dirent.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/listing_reader.h"
#include "platform/process.h"
#include "platform/system_calls.h"
#include "platform/upcalls.h"

namespace {

// Open listings keep their unread entries in one stack-like arena: a new
// listing reads in after its parent's entries, which stay until it closes.
constexpr std::size_t kArenaSize = std::size_t{8} << 20;
constexpr std::size_t kReadSize = std::size_t{64} << 10;
// Where entries are deleted in inode order, one read takes in a directory of
// some 100,000 entries whole, so that the order spans all of it.
constexpr std::size_t kSortedReadSize = std::size_t{4} << 20;
// The smallest record a read returns: a header and a one-character name.
constexpr std::size_t kMinRecordSize = 24;
// Room for the largest record one read may have to return, kept aligned.
constexpr std::size_t kMinReadSize =
    (sizeof(struct dirent64) + 7) & ~std::size_t{7};
static_assert(kArenaSize >= kMaxListings * kMinReadSize,
              "every level that may come must find room to read");
// ext2, ext3 and ext4 keep inodes in tables on disk and list a large
// directory in hash order: deleting in that order touches the tables at
// random, in inode order block after block, a third faster for 100,000
// files. Elsewhere (xfs lists close to inode order already, tmpfs and btrfs
// keep no such tables) it gains nothing.
constexpr long kExtSuperMagic = 0xEF53;
constexpr long kXfsSuperMagic = 0x58465342;
constexpr long kBtrfsSuperMagic = 0x9123683E;
constexpr long kTmpfsMagic = 0x01021994;

// A record whose entry was looked at as soon as it was read carries what
// the look found in place of what the listing said, until it is delivered:
// its type becomes one of these, its inode the inode looked at, and its
// offset, which nothing reads, the mode and the device.
constexpr unsigned char kLookedFile = 0x80;
constexpr unsigned char kLookedNotEntered = 0x81;
constexpr unsigned char kLookedDirectory = 0x82;

// Everything reading keeps.
struct ListingReader {
  alignas(8) char arena[kArenaSize];
  FindListing* reading[kMaxListings];  // outermost first
  int depth;
  // Entries are best deleted in inode order on this file system.
  bool sort_by_inode;
  // Read positions survive deletions here (see PositionsSurvive). Elsewhere
  // (ramfs, overlayfs, FUSE) a position counts entries, and entries deleted
  // before it would make the count land past entries never read.
  bool positions_survive;
  // Where a read's records are put in inode order.
  alignas(8) char sorted[kSortedReadSize];
  std::uint32_t order[kSortedReadSize / kMinRecordSize];
};

ListingReader g_reader;

bool IsDots(const char* name) {
  return name[0] == '.' &&
         (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// True from Linux 6.6 on, where tmpfs gives stable offsets; before, a count.
bool TmpfsPositionsSurvive() {
  struct utsname system;
  if (::uname(&system) != 0) return false;
  char* end;
  unsigned long major = std::strtoul(system.release, &end, 10);
  if (*end != '.') return false;
  unsigned long minor = std::strtoul(end + 1, nullptr, 10);
  return major > 6 || (major == 6 && minor >= 6);
}

char* NextFreeByte() {
  if (g_reader.depth == 0) return g_reader.arena;
  const FindListing& top = *g_reader.reading[g_reader.depth - 1];
  std::size_t end =
      static_cast<std::size_t>(top.buffer - g_reader.arena) + top.filled;
  return g_reader.arena + ((end + 7) & ~std::size_t{7});
}

// How much the next listing may hold at once: as much as it likes, less
// what every deeper level that may still come needs to read at all, so that
// no tree whose paths fit runs out of room however full its directories.
// Beyond one read, the room holds the subdirectories set aside while the
// rest of the directory is read and deleted.
std::size_t ReadSizeAt(const char* buffer) {
  auto room = static_cast<std::size_t>(g_reader.arena + kArenaSize - buffer);
  std::size_t reserve =
      static_cast<std::size_t>(kMaxListings - g_reader.depth - 1) *
      kMinReadSize;
  if (room < reserve + kMinReadSize) return 0;
  std::size_t size = (room - reserve) & ~std::size_t{7};
  return std::min(size, kSortedReadSize);
}

// Where one read of `listing` stops: where positions do not survive
// deletions, a directory read whole never needs one.
std::size_t ReadLimit(const FindListing* listing) {
  bool whole = g_reader.sort_by_inode || !g_reader.positions_survive;
  if (whole) return listing->capacity;
  return std::min(listing->capacity, listing->kept + kReadSize);
}

unsigned char TypeAt(const char* record) {
  return static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
}

bool WasLooked(unsigned char type) { return type >= kLookedFile; }

bool MayBeDirectory(unsigned char type) {
  return type == DT_DIR || type == DT_UNKNOWN;
}

const char* NameAt(const char* record) {
  return record + offsetof(struct dirent64, d_name);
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

// Delivers the entry of `record`, a subdirectory set aside, as it was
// looked at.
bool DeliverDirectory(FindListing* listing, const char* record,
                      WIN32_FIND_DATAA* entry) {
  --listing->directories_ahead;
  return DeliverEntry(NameAt(record), KeptLook(record), entry);
}

// What the entry of `record` is, looked at now unless that was done as it
// was read; false when it is a subdirectory to enter, which is set aside.
// An entry the listing gives no type for is looked at only now, just before
// its deletion: through a server the name's lookup is then still fresh
// when the deletion needs it, and the first deletion does not wait for a
// look at every entry.
bool LookBeforeDelivery(FindListing* listing, char* record, Look* look) {
  unsigned char type = TypeAt(record);
  if (type == kLookedDirectory) return false;
  if (WasLooked(type)) {
    *look = KeptLook(record);
    return true;
  }
  if (!MayBeDirectory(type)) {
    *look = {0, 0, 0, 0};
    return true;
  }
  *look =
      LookAtEntry(listing->fd, listing->device, NameAt(record), type == DT_DIR);
  g_upcalls.keep_deletions_going();
  if (look->attributes != FILE_ATTRIBUTE_DIRECTORY) return true;
  // A device whose number does not fit the record is delivered at once.
  if (!KeepLook(record, *look)) return true;
  ++listing->directories_ahead;
  return false;
}

// Moves the subdirectories among the records after those already set
// aside to join them, in the order read, and drops the rest, delivered.
void SetAside(FindListing* listing) {
  std::size_t to = listing->kept;
  for (std::size_t at = listing->kept; at < listing->filled;) {
    std::uint16_t length = LengthAt(listing->buffer, at);
    if (TypeAt(listing->buffer + at) == kLookedDirectory) {
      std::memmove(listing->buffer + to, listing->buffer + at, length);
      to += length;
    }
    at += length;
  }
  listing->kept = to;
  listing->filled = to;
  listing->next = to;
  // Records moved: the search for what to read ahead starts over, and
  // passes by what is queued already.
  listing->ahead = 0;
}

// Puts the `filled` bytes of records in `buffer` in increasing inode order.
void SortByInode(char* buffer, std::size_t filled) {
  std::uint32_t* order = g_reader.order;
  std::size_t count = 0;
  for (std::size_t at = 0; at < filled; at += LengthAt(buffer, at)) {
    order[count++] = static_cast<std::uint32_t>(at);
  }
  std::sort(order, order + count, [&](std::uint32_t a, std::uint32_t b) {
    return InodeAt(buffer, a) < InodeAt(buffer, b);
  });
  std::size_t to = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t length = LengthAt(buffer, order[i]);
    std::memcpy(g_reader.sorted + to, buffer + order[i], length);
    to += length;
  }
  std::memcpy(buffer, g_reader.sorted, filled);
}

// Looks at every entry of the `filled` bytes of records in `buffer`, read
// from directory `fd` of `device`, that its listing says is a directory,
// keeping what each look found in its record; between looks, has deletions
// kept going if `keep_going`. Where each call is a round trip to a server, a
// look made after deletions have started in the directory waits for them
// all, as they change it and a look only reads it. An entry of no type is
// looked at as it is delivered instead: looking at every entry first would
// delay the first deletion by a round trip an entry. Once the run is
// interrupted, what is left is looked at, if ever, as it is delivered.
void LookAt(int fd, dev_t device, char* buffer, std::size_t filled,
            bool keep_going) {
  for (std::size_t at = 0; at < filled; at += LengthAt(buffer, at)) {
    char* record = buffer + at;
    const char* name = NameAt(record);
    if (TypeAt(record) != DT_DIR || IsDots(name) ||
        ::strnlen(name, kMaxNameSize) == kMaxNameSize) {
      continue;
    }
    if (Interrupted()) return;
    KeepLook(record, LookAtEntry(fd, device, name, true));
    // Each look is a round trip where a server is far.
    if (keep_going) g_upcalls.keep_deletions_going();
  }
}

// Subdirectories to enter among the records of `listing`.
long CountDirectories(const FindListing* listing) {
  long count = 0;
  for (std::size_t at = 0; at < listing->filled;
       at += LengthAt(listing->buffer, at)) {
    if (TypeAt(listing->buffer + at) == kLookedDirectory) ++count;
  }
  return count;
}

// Reads the next entries of `listing` after the subdirectories set aside,
// on until its read limit or the directory ends, and looks ahead at them.
// Reading on makes the reads of a directory come before the deletions in
// it, which a server would make them wait for, and, where entries go in
// inode order, keeps the order from hanging on how much each read
// returned: a read returns early while the ring has outcomes to deliver.
bool Refill(FindListing* listing) {
  std::size_t start = listing->kept;
  // Entries read ahead, with their looks made, come first.
  std::size_t filled = start + listing->read_ahead;
  listing->read_ahead = 0;
  if (filled == start && listing->at_end) return Fail(ERROR_NO_MORE_FILES);
  if (filled == start && listing->read_error != 0) {
    return Fail(listing->read_error);
  }
  // A directory read to its end ahead is not asked again.
  ReadResult read = {filled, false, 0};
  if (!listing->at_end && listing->read_error == 0) {
    read = ReadEntries(listing->fd, listing->buffer, filled, ReadLimit(listing),
                       /*keep_going=*/true);
  }
  listing->at_end = listing->at_end || read.at_end;
  if (listing->read_error == 0) listing->read_error = read.error;
  filled = read.filled;
  if (filled == start && read.error != 0) return Fail(read.error);
  if (filled == start) return Fail(ERROR_NO_MORE_FILES);
  listing->filled = filled;
  listing->next = start;
  listing->ahead = 0;
  if (g_reader.sort_by_inode) {
    SortByInode(listing->buffer + start, filled - start);
  }
  LookAt(listing->fd, listing->device, listing->buffer + start, filled - start,
         true);
  listing->directories_ahead = CountDirectories(listing);
  // Its subdirectories are read ahead while the walk deletes its files.
  g_upcalls.read_ahead(listing);
  return true;
}

// Has the next records of `listing` ready to deliver, once those read are
// delivered: the next read, and once the directory is read to its end, or
// its end cannot be read, the subdirectories set aside. Where they leave
// too little room to read on, they are delivered first, and the rest read
// after them.
bool NextRecords(FindListing* listing) {
  if (listing->directories_pass) {
    // What was read ahead of them and not taken never will be.
    g_upcalls.drop_read_ahead(listing);
    listing->directories_pass = false;
    listing->kept = 0;
    listing->filled = 0;
    listing->next = 0;
    return Refill(listing);
  }
  SetAside(listing);
  if (listing->capacity - listing->kept >= kMinReadSize) {
    if (Refill(listing)) return true;
    if (listing->kept == 0) return false;
  }
  listing->directories_pass = true;
  listing->filled = listing->kept;
  listing->next = 0;
  listing->ahead = 0;
  g_upcalls.read_ahead(listing);
  return true;
}

}  // namespace

void SetReadOrder(long type) {
  g_reader.sort_by_inode = type == kExtSuperMagic;
  // ext2, ext3 and ext4 position by hash, xfs and btrfs by places and
  // indexes that never move.
  g_reader.positions_survive = type == kExtSuperMagic ||
                               type == kXfsSuperMagic ||
                               type == kBtrfsSuperMagic ||
                               (type == kTmpfsMagic && TmpfsPositionsSurvive());
}

bool PositionsSurvive() { return g_reader.positions_survive; }

bool FindRoomToRead(char** buffer, std::size_t* capacity) {
  *buffer = NextFreeByte();
  *capacity = g_reader.depth < kMaxListings ? ReadSizeAt(*buffer) : 0;
  return *capacity != 0;
}

void StartReading(FindListing* listing) {
  listing->reading = true;
  g_reader.reading[g_reader.depth++] = listing;
}

FindListing* StopReading(FindListing* listing) {
  listing->reading = false;
  while (g_reader.depth > 0 && !g_reader.reading[g_reader.depth - 1]->reading) {
    --g_reader.depth;
  }
  return g_reader.depth > 0 ? g_reader.reading[g_reader.depth - 1] : nullptr;
}

int ReadingDepth() { return g_reader.depth; }

FindListing* ReadingAt(int i) { return g_reader.reading[i]; }

bool ReadNextEntry(FindListing* listing, WIN32_FIND_DATAA* entry) {
  for (;;) {
    if (listing->next >= listing->filled && !NextRecords(listing)) {
      return false;
    }
    char* record = listing->buffer + listing->next;
    listing->next += LengthAt(listing->buffer, listing->next);
    if (listing->directories_pass) {
      return DeliverDirectory(listing, record, entry);
    }
    if (IsDots(NameAt(record))) continue;
    Look look;
    if (LookBeforeDelivery(listing, record, &look)) {
      return DeliverEntry(NameAt(record), look, entry);
    }
    // Each look may be a round trip: an interrupted run stops after one.
    if (Interrupted()) return Fail(EINTR);
  }
}

bool WalkHasMoreThan(const FindListing* listing) {
  if (listing->directories_ahead > 0 || !listing->at_end) return true;
  for (int i = g_reader.depth - 1; i >= 0; --i) {
    const FindListing* below = g_reader.reading[i];
    if (below != listing && below->reading &&
        (below->next < below->filled || !below->at_end)) {
      return true;
    }
  }
  return false;
}

ReadResult ReadEntries(int fd, char* buffer, std::size_t filled,
                       std::size_t capacity, bool keep_going) {
  ReadResult result = {filled, false, 0};
  // Reads on until the buffer is full or the directory ends. Reading on
  // makes the reads of a directory come before the deletions in it, which a
  // server would make them wait for, and, where entries go in inode order,
  // keeps the order from hanging on how much each read returned: a read
  // returns early while the ring has outcomes to deliver.
  while (capacity - result.filled >= kMinReadSize) {
    ssize_t n = g_system_calls.getdents64(fd, buffer + result.filled,
                                          capacity - result.filled);
    // A directory removed while open is listed with ENOENT: it holds
    // nothing more.
    if (n == 0 || (n < 0 && errno == ENOENT)) {
      result.at_end = true;
      break;
    }
    if (n < 0) {
      // What was read is delivered first; the listing breaks off after it.
      result.error = errno;
      break;
    }
    result.filled += static_cast<std::size_t>(n);
    // Each read may be a round trip: an interrupted run stops after one.
    if (Interrupted()) {
      result.error = EINTR;
      break;
    }
    if (keep_going) g_upcalls.keep_deletions_going();
  }
  return result;
}

void LookAtEntries(int fd, dev_t device, char* buffer, std::size_t filled) {
  LookAt(fd, device, buffer, filled, false);
}

bool NextDirectoryIn(const char* buffer, std::size_t filled, std::size_t* at,
                     WIN32_FIND_DATAA* entry) {
  while (*at < filled) {
    const char* record = buffer + *at;
    *at += LengthAt(buffer, *at);
    if (TypeAt(record) != kLookedDirectory) continue;
    Look look = KeptLook(record);
    // One that lacks owner access is opened through a look first.
    if ((look.mode & S_IRWXU) != S_IRWXU) continue;
    if (DeliverEntry(NameAt(record), look, entry)) return true;
  }
  return false;
}

bool NextDirectoryAhead(FindListing* listing, WIN32_FIND_DATAA* entry) {
  // Before the subdirectories' turn, every one in the buffer is still to
  // come, those set aside first.
  std::size_t at = listing->directories_pass
                       ? std::max(listing->ahead, listing->next)
                       : listing->ahead;
  bool found = NextDirectoryIn(listing->buffer, listing->filled, &at, entry);
  listing->ahead = at;
  return found;
}

bool DeliverEntry(const char* name, const Look& look, WIN32_FIND_DATAA* entry) {
  std::size_t length = ::strnlen(name, kMaxNameSize);
  if (length == kMaxNameSize) return Fail(ENAMETOOLONG);
  std::memcpy(entry->cFileName, name, length + 1);
  entry->dwFileAttributes = look.attributes;
  entry->dwPosixMode = look.mode;
  entry->nPosixDevice = look.device;
  entry->nPosixInode = look.inode;
  return true;
}
