#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>

#include "platform/deletion_policy.h"
#include "platform/descriptor_window.h"
#include "platform/identity.h"
#include "platform/listing_reader.h"
#include "platform/open_ahead.h"
#include "platform/process.h"
#include "platform/system_calls.h"
#include "platform/upcalls.h"

namespace {

// As the walk opens a subdirectory itself: never through a link.
constexpr int kEntryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Threads that read ahead. Each waits on the server most of the time.
constexpr int kReaders = 4;
// What a slot reads of a directory at most; the walk reads on from there.
constexpr std::size_t kReadAheadSize = std::size_t{128} << 10;
// While it waits for a reader, the walk lets finished deletions hand over
// to waiting ones this often.
constexpr long kWaitNanoseconds = 500000;

// kQueued: waiting for a reader; kWorking: a reader has it; kDone: read,
// waiting for the walk; kDropped: the walk no longer wants what a reader
// still works on; kReleased: the reader closed what it opened for it.
enum class State { kFree, kQueued, kWorking, kDone, kDropped, kReleased };

// One subdirectory read ahead: where, what it was when looked at, and what
// reading it found. Only `state` is shared while a reader has the slot;
// the rest is the walk's while queued or done, the reader's while working.
// A directory read ahead whose subdirectories are read ahead too holds a
// duplicate of its descriptor for them to be opened in, so that it need
// not stay open for them; the last of them to be opened closes it.
struct Holder {
  int fd;
  int users;  // slots still to be opened in it; 0 when free
};

struct Slot {
  // The walk's listing of the directory it is in; nullptr for one found by
  // a reader in a directory read ahead and not yet taken, numbered
  // `parent_order`.
  FindListing* parent;
  unsigned long parent_order;
  Holder* holder;  // where it is opened, if not in `parent`'s descriptor
  int directory;   // the descriptor it is opened in
  bool counted;    // in `parent`'s opening_ahead: opened in its descriptor
  dev_t device;
  ino_t inode;
  int fd;
  ReadResult read;
  State state;
  unsigned long order;  // slots are numbered as they are queued
  char name[kMaxNameSize];
  alignas(8) char buffer[kReadAheadSize];
};

struct ReadAhead {
  Slot slots[kOpenAheadSlots];
  Holder holders[kOpenAheadSlots];
  pthread_mutex_t lock;
  pthread_cond_t queued;  // readers wait for work here
  pthread_cond_t ended;   // and the walk for their work's end
  bool started;           // the readers were started, or could not be
  int readers;
  std::atomic<int> in_use;  // slots not free, and holders
  unsigned long made;
  // Readers may queue what they find: the walk has descriptors to spare.
  bool room;
};

ReadAhead g_ahead = {{},
                     {},
                     PTHREAD_MUTEX_INITIALIZER,
                     PTHREAD_COND_INITIALIZER,
                     PTHREAD_COND_INITIALIZER,
                     false,
                     0,
                     0,
                     0,
                     false};

// Opens, proves and reads `slot`'s directory, and looks at its
// subdirectories; never anything the walk holds but the parent's
// descriptor.
void Read(Slot& slot) {
  slot.read = {0, false, 0};
  slot.fd = g_system_calls.openat(slot.directory, slot.name, kEntryFlags);
  struct statx now;
  if (slot.fd < 0) {
    slot.read.error = errno;
    return;
  }
  // A head start only: the walk proves it again, by the server's word,
  // when it takes it, since a server's own users may change it meanwhile.
  bool held = !Interrupted() && HoldsDirectory(slot.fd, slot.device, slot.inode,
                                               AT_STATX_DONT_SYNC, &now);
  if (!held) {
    slot.read.error = Interrupted() ? EINTR : errno;
    g_system_calls.close(slot.fd);
    slot.fd = -1;
    return;
  }
  slot.read = ReadEntries(slot.fd, slot.buffer, 0, kReadAheadSize,
                          /*keep_going=*/false);
  LookAtEntries(slot.fd, slot.device, slot.buffer, slot.read.filled);
}

// One slot no longer needs `holder`; with the lock held.
void LetGoOfHolder(Holder* holder) {
  if (holder == nullptr || --holder->users > 0) return;
  g_system_calls.close(holder->fd);
  --g_ahead.in_use;
}

// Queues the subdirectories of `slot`, just read, that the walk will enter,
// as far as slots allow, opened in a duplicate of its descriptor; with the
// lock held.
void QueueSubdirectories(Slot& slot) {
  Holder* holder = nullptr;
  for (Holder& h : g_ahead.holders) {
    if (h.users == 0) holder = &h;
  }
  if (holder == nullptr || !g_ahead.room || Interrupted()) return;
  std::size_t at = 0;
  for (Slot& child : g_ahead.slots) {
    if (child.state != State::kFree) continue;
    WIN32_FIND_DATAA entry;
    if (!NextDirectoryIn(slot.buffer, slot.read.filled, &at, &entry)) break;
    if (holder->users == 0) {
      holder->fd = ::fcntl(slot.fd, F_DUPFD_CLOEXEC, 0);
      if (holder->fd < 0) return;
      ++g_ahead.in_use;
    }
    ++holder->users;
    std::memcpy(child.name, entry.cFileName, sizeof child.name);
    child.parent = nullptr;
    child.parent_order = slot.order;
    child.holder = holder;
    child.directory = holder->fd;
    child.counted = false;
    child.device = entry.nPosixDevice;
    child.inode = entry.nPosixInode;
    child.fd = -1;
    child.order = ++g_ahead.made;
    child.state = State::kQueued;
    ++g_ahead.in_use;
  }
}

Slot* OldestQueued() {
  Slot* oldest = nullptr;
  for (Slot& slot : g_ahead.slots) {
    if (slot.state == State::kQueued &&
        (oldest == nullptr || slot.order < oldest->order)) {
      oldest = &slot;
    }
  }
  return oldest;
}

void* Reader(void* /*unused*/) {
  pthread_mutex_lock(&g_ahead.lock);
  for (;;) {
    Slot* slot = OldestQueued();
    if (slot == nullptr) {
      pthread_cond_wait(&g_ahead.queued, &g_ahead.lock);
      continue;
    }
    slot->state = State::kWorking;
    pthread_mutex_unlock(&g_ahead.lock);
    Read(*slot);
    pthread_mutex_lock(&g_ahead.lock);
    LetGoOfHolder(slot->holder);
    slot->holder = nullptr;
    if (slot->state == State::kWorking && slot->fd >= 0 && slot->read.at_end &&
        slot->read.error == 0) {
      QueueSubdirectories(*slot);
      pthread_cond_broadcast(&g_ahead.queued);
    }
    if (slot->state == State::kDropped) {
      if (slot->fd >= 0) g_system_calls.close(slot->fd);
      slot->state = State::kReleased;
    } else {
      slot->state = State::kDone;
    }
    pthread_cond_broadcast(&g_ahead.ended);
  }
  return nullptr;
}

// Starts the readers, once, with every signal blocked: a signal is the
// walk's to take, and one taken here would interrupt a request to the
// server for nothing.
void StartReaders() {
  if (g_ahead.started) return;
  g_ahead.started = true;
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  for (int i = 0; i < kReaders; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Reader, nullptr) != 0) break;
    pthread_detach(thread);
    ++g_ahead.readers;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Gives a slot back; with the lock held. Only one opened in its parent's
// own descriptor counts in the parent.
void Free(Slot& slot) {
  if (slot.state == State::kQueued) LetGoOfHolder(slot.holder);
  slot.holder = nullptr;
  slot.state = State::kFree;
  if (slot.counted && slot.parent != nullptr) --slot.parent->opening_ahead;
  slot.counted = false;
  slot.parent = nullptr;
  slot.parent_order = 0;
  --g_ahead.in_use;
}

void Drop(Slot& slot);

// Drops what was found in `slot`'s directory and queued; with the lock held.
void DropFoundIn(const Slot& slot) {
  for (Slot& child : g_ahead.slots) {
    if (child.parent == nullptr && child.parent_order == slot.order &&
        child.state != State::kFree) {
      Drop(child);
    }
  }
}

// Lets go of what `slot` holds or will hold; with the lock held.
void Drop(Slot& slot) {
  DropFoundIn(slot);
  switch (slot.state) {
    case State::kDone:
      if (slot.fd >= 0) g_system_calls.close(slot.fd);
      Free(slot);
      break;
    case State::kQueued:
    case State::kReleased:
      Free(slot);
      break;
    case State::kWorking:
      slot.state = State::kDropped;
      break;
    case State::kFree:
    case State::kDropped:
      break;
  }
}

// True when `slot` is `entry` of `parent`, and still wanted.
bool Matches(const Slot& slot, const FindListing* parent,
             const WIN32_FIND_DATAA& entry) {
  bool wanted = slot.state == State::kQueued || slot.state == State::kWorking ||
                slot.state == State::kDone;
  return wanted && slot.parent == parent && slot.device == entry.nPosixDevice &&
         slot.inode == entry.nPosixInode &&
         std::strcmp(slot.name, entry.cFileName) == 0;
}

// True when subdirectory `entry` of `parent` has a slot already, queued by
// a reader before the walk took `parent`; with the lock held.
bool IsQueued(const FindListing* parent, const WIN32_FIND_DATAA& entry) {
  return std::any_of(
      std::begin(g_ahead.slots), std::end(g_ahead.slots),
      [&](const Slot& slot) { return Matches(slot, parent, entry); });
}

// Waits a little for a reader to end its work; with the lock held.
void WaitForReaders() {
  struct timespec until;
  ::clock_gettime(CLOCK_REALTIME, &until);
  until.tv_nsec += kWaitNanoseconds;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_nsec -= 1000000000L;
    ++until.tv_sec;
  }
  pthread_cond_timedwait(&g_ahead.ended, &g_ahead.lock, &until);
}

// Waits for a reader to end its work on `slot`, letting deletions hand
// over meanwhile; false, having dropped it, once the run is interrupted:
// the reader closes what it opened once its call in flight returns. With
// the lock held.
bool WaitForEnd(Slot& slot) {
  while (slot.state == State::kWorking) {
    if (Interrupted()) {
      Drop(slot);
      return false;
    }
    WaitForReaders();
    pthread_mutex_unlock(&g_ahead.lock);
    g_upcalls.keep_deletions_going();
    pthread_mutex_lock(&g_ahead.lock);
  }
  return true;
}

// The descriptor `slot` opened of `entry` of `parent`, proved again now,
// just before the walk deletes through it: the server's own users may have
// changed what its name leads to since a reader opened it, and a server
// that resolves every call by path would follow the change; -1, closed,
// otherwise.
int ProvedAgain(const Slot& slot, const FindListing* parent,
                const WIN32_FIND_DATAA& entry) {
  if (slot.fd < 0 ||
      NameLeadsTo(parent->fd, entry.cFileName, slot.device, slot.inode)) {
    return slot.fd;
  }
  g_system_calls.close(slot.fd);
  return -1;
}

}  // namespace

void OpenAhead(FindListing* listing) {
  // Threads are started only once there is something for them to read: a
  // process with threads deletes on the spot through bindfs several times
  // slower.
  if (!FileSystemIsServed() || listing->fd < 0 || Interrupted() ||
      listing->directories_ahead == 0) {
    return;
  }
  StartReaders();
  if (g_ahead.readers == 0) return;
  bool queued = false;
  // Only while the window has descriptors to spare for every slot and
  // holder.
  bool room = !ShortOfDescriptorsFor(2 * static_cast<int>(kOpenAheadSlots));
  pthread_mutex_lock(&g_ahead.lock);
  g_ahead.room = room;
  for (Slot& slot : g_ahead.slots) {
    if (!room) break;
    if (slot.state != State::kFree) continue;
    WIN32_FIND_DATAA entry;
    do {
      if (!NextDirectoryAhead(listing, &entry)) {
        room = false;
        break;
      }
    } while (IsQueued(listing, entry));
    if (!room) break;
    std::memcpy(slot.name, entry.cFileName, sizeof slot.name);
    slot.parent = listing;
    slot.parent_order = 0;
    slot.holder = nullptr;
    slot.counted = true;
    slot.directory = listing->fd;
    slot.device = entry.nPosixDevice;
    slot.inode = entry.nPosixInode;
    slot.fd = -1;
    slot.order = ++g_ahead.made;
    slot.state = State::kQueued;
    ++listing->opening_ahead;
    ++g_ahead.in_use;
    queued = true;
  }
  if (queued) pthread_cond_broadcast(&g_ahead.queued);
  pthread_mutex_unlock(&g_ahead.lock);
}

int TakeOpenedAhead(FindListing* parent, const WIN32_FIND_DATAA& entry,
                    FindListing* listing, char* buffer, std::size_t capacity,
                    std::size_t* read, bool* at_end, int* error) {
  if (g_ahead.in_use == 0) return -1;
  pthread_mutex_lock(&g_ahead.lock);
  Slot* found = nullptr;
  for (Slot& slot : g_ahead.slots) {
    if (Matches(slot, parent, entry)) {
      found = &slot;
    }
  }
  if (found == nullptr) {
    pthread_mutex_unlock(&g_ahead.lock);
    return -1;
  }
  // Read ahead of this one and passed by: the walk did not enter them.
  for (Slot& slot : g_ahead.slots) {
    if (slot.parent == parent && slot.order < found->order) Drop(slot);
  }
  // Not begun: the walk opens it itself, sooner than a reader could.
  if (found->state == State::kQueued) {
    Free(*found);
    pthread_mutex_unlock(&g_ahead.lock);
    return -1;
  }
  if (!WaitForEnd(*found)) {
    pthread_mutex_unlock(&g_ahead.lock);
    errno = EINTR;
    return -1;
  }
  int fd = ProvedAgain(*found, parent, entry);
  ReadResult result = found->read;
  if (fd >= 0 && result.filled <= capacity) {
    std::memcpy(buffer, found->buffer, result.filled);
  } else if (fd >= 0) {
    // More than the walk has room for: it reads the directory again.
    result = {0, false, 0};
    if (::lseek(fd, 0, SEEK_SET) != 0) {
      g_system_calls.close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) {
    // What readers found in it is the listing's now.
    for (Slot& child : g_ahead.slots) {
      if (child.parent == nullptr && child.parent_order == found->order &&
          child.state != State::kFree) {
        child.parent = listing;
      }
    }
  } else {
    DropFoundIn(*found);
  }
  Free(*found);
  pthread_mutex_unlock(&g_ahead.lock);
  if (fd < 0) return -1;
  *read = result.filled;
  *at_end = result.at_end;
  *error = result.error;
  return fd;
}

void DropOpenedAhead(FindListing* listing) {
  if (g_ahead.in_use == 0) return;
  pthread_mutex_lock(&g_ahead.lock);
  for (;;) {
    for (Slot& slot : g_ahead.slots) {
      if (slot.parent == listing) Drop(slot);
    }
    if (listing->opening_ahead == 0) break;
    WaitForReaders();
  }
  pthread_mutex_unlock(&g_ahead.lock);
}

int DescriptorsOpenedAhead() { return g_ahead.in_use; }

void ResetOpenAhead() {
  pthread_mutex_lock(&g_ahead.lock);
  for (;;) {
    bool working = false;
    for (Slot& slot : g_ahead.slots) {
      working = working || slot.state == State::kWorking ||
                slot.state == State::kDropped;
    }
    if (!working) break;
    WaitForReaders();
  }
  for (Slot& slot : g_ahead.slots) {
    if (slot.state == State::kDone && slot.fd >= 0) {
      g_system_calls.close(slot.fd);
    }
    slot.state = State::kFree;
    slot.parent = nullptr;
    slot.parent_order = 0;
    slot.holder = nullptr;
    slot.counted = false;
  }
  for (Holder& holder : g_ahead.holders) {
    if (holder.users > 0) g_system_calls.close(holder.fd);
    holder.users = 0;
  }
  g_ahead.in_use = 0;
  pthread_mutex_unlock(&g_ahead.lock);
}
