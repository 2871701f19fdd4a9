#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/deletion_policy.h"
#include "platform/descriptor_window.h"
#include "platform/identity.h"
#include "platform/listing_reader.h"
#include "platform/open_ahead.h"
#include "platform/process.h"
#include "platform/system_calls.h"

namespace {

// As the walk opens a subdirectory itself: never through a link.
constexpr int kEntryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

enum class State { kFree, kOpening, kOpen, kDropped };

// One subdirectory opened ahead: where, what it was when looked at, and the
// open's outcome.
struct Opening {
  FindListing* parent;
  std::uint64_t device;  // as WIN32_FIND_DATAA holds them
  std::uint64_t inode;
  int fd;
  State state;
  unsigned long order;  // opens ahead are numbered as they are made
  char name[kMaxNameSize];
};

struct OpensAhead {
  Opening slots[kOpenAheadSlots];
  int running;  // opens handed to the kernel and not ended
  int held;     // descriptors opened and not taken or closed
  unsigned long made;
};

OpensAhead g_ahead;

void Free(Opening& opening) {
  opening.state = State::kFree;
  opening.parent = nullptr;
}

// Lets go of what `opening` holds or will hold.
void Drop(Opening& opening) {
  if (opening.state == State::kOpen) {
    g_system_calls.close(opening.fd);
    --g_ahead.held;
    Free(opening);
  } else if (opening.state == State::kOpening) {
    opening.state = State::kDropped;
  }
}

bool Matches(const Opening& opening, const FindListing* parent,
             const WIN32_FIND_DATAA& entry) {
  return opening.parent == parent && opening.device == entry.nPosixDevice &&
         opening.inode == entry.nPosixInode &&
         std::strcmp(opening.name, entry.cFileName) == 0;
}

Opening* FreeSlot() {
  for (Opening& opening : g_ahead.slots) {
    if (opening.state == State::kFree) return &opening;
  }
  return nullptr;
}

// Waits while an open of `parent` runs.
void WaitForOpensOf(const FindListing* parent) {
  while (parent->opening_ahead > 0 && WaitForRingA()) {
  }
}

}  // namespace

void OpenAhead(FindListing* listing) {
  if (!FileSystemIsServed() || listing->fd < 0 || Interrupted()) return;
  // Only while the window has descriptors to spare for every slot.
  while (!ShortOfDescriptorsFor(static_cast<int>(kOpenAheadSlots))) {
    Opening* opening = FreeSlot();
    WIN32_FIND_DATAA entry;
    if (opening == nullptr || !NextDirectoryAhead(listing, &entry)) return;
    std::memcpy(opening->name, entry.cFileName, sizeof opening->name);
    opening->parent = listing;
    opening->device = entry.nPosixDevice;
    opening->inode = entry.nPosixInode;
    opening->fd = -1;
    opening->state = State::kOpening;
    opening->order = ++g_ahead.made;
    auto slot = static_cast<unsigned>(opening - g_ahead.slots);
    ++g_ahead.running;
    ++listing->opening_ahead;
    if (!QueueOpenA(listing->fd, opening->name, kEntryFlags, slot)) {
      --g_ahead.running;
      --listing->opening_ahead;
      Free(*opening);
      return;
    }
  }
}

int TakeOpenedAhead(FindListing* parent, const WIN32_FIND_DATAA& entry) {
  Opening* found = nullptr;
  for (Opening& opening : g_ahead.slots) {
    if (opening.state != State::kFree && Matches(opening, parent, entry)) {
      found = &opening;
    }
  }
  if (found == nullptr) return -1;
  // Opened ahead of this one and passed by: the walk did not enter them.
  for (Opening& opening : g_ahead.slots) {
    if (opening.parent == parent && opening.order < found->order &&
        opening.state != State::kFree) {
      Drop(opening);
    }
  }
  while (found->state == State::kOpening && WaitForRingA()) {
  }
  if (found->state != State::kOpen) {
    Drop(*found);
    return -1;
  }
  int fd = found->fd;
  --g_ahead.held;
  Free(*found);
  struct statx now;
  // Type, device and inode never change: the kernel's word is enough.
  if (HoldsDirectory(fd, static_cast<dev_t>(entry.nPosixDevice),
                     static_cast<ino_t>(entry.nPosixInode), AT_STATX_DONT_SYNC,
                     &now)) {
    return fd;
  }
  g_system_calls.close(fd);
  return -1;
}

void DropOpenedAhead(FindListing* listing) {
  if (g_ahead.running == 0 && g_ahead.held == 0) return;
  for (Opening& opening : g_ahead.slots) {
    if (opening.parent == listing) Drop(opening);
  }
  WaitForOpensOf(listing);
}

int DescriptorsOpenedAhead() { return g_ahead.held + g_ahead.running; }

void FinishOpenAhead(unsigned slot, int result) {
  Opening& opening = g_ahead.slots[slot];
  --g_ahead.running;
  --opening.parent->opening_ahead;
  if (result < 0) {
    Free(opening);
    return;
  }
  if (opening.state == State::kDropped) {
    g_system_calls.close(result);
    Free(opening);
    return;
  }
  opening.fd = result;
  opening.state = State::kOpen;
  ++g_ahead.held;
}

void ForgetOpensAhead() {
  for (Opening& opening : g_ahead.slots) {
    if (opening.state != State::kOpening && opening.state != State::kDropped) {
      continue;
    }
    opening.parent->pinned = true;
    opening.parent->opening_ahead = 0;
    Free(opening);
  }
  g_ahead.running = 0;
}

bool OpensAheadRunning() { return g_ahead.running > 0; }

void ResetOpenAhead() {
  for (Opening& opening : g_ahead.slots) Free(opening);
  g_ahead.running = 0;
  g_ahead.held = 0;
}
