#include <liburing.h>

#include <cerrno>

#include "platform/kernel_queue.h"
#include "platform/system_calls.h"

namespace {

// Started operations are handed to the kernel in batches of this many.
constexpr unsigned kSubmitBatch = 16;
// A kernel that keeps saying it is busy, with nothing of ours left to reap,
// is given up on after this many tries in a row.
constexpr int kBusyRetries = 16;
// A call to the ring that is interrupted is made again, this many times in
// a row at most: a signal interrupts one call, and a kernel or filter that
// fails every call with EINTR would otherwise keep the thread spinning, and
// the run from ending even when a signal asks it to.
constexpr int kInterruptedRetries = 16;
// Outcomes are delivered to the thread only when it asks, on submitting or
// waiting. Otherwise each one marks the thread as having a signal pending:
// a FUSE or network file system then interrupts the thread's own calls
// (a server may fail them with EINTR), and getdents64 returns early.
constexpr unsigned kRingFlags =
    IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;

// kGivenUp: set up, then failed; still open, since the kernel may still
// hold operations that use the caller's descriptors.
enum class State { kUntried, kReady, kUnavailable, kGivenUp };

// The ring, and what has been queued to it and not yet submitted, in queue
// order.
struct KernelQueue {
  struct io_uring ring;
  State state = State::kUntried;
  bool refuses_work = false;
  const KernelQueueCalls* calls = nullptr;
  std::uint64_t unsubmitted[kKernelQueueEntries];
  unsigned first = 0;
  unsigned count = 0;
};

KernelQueue g_queue;

// A free entry to queue an operation in; nullptr when the ring cannot take
// one.
struct io_uring_sqe* FreeEntry() {
  struct io_uring_sqe* sqe = ::io_uring_get_sqe(&g_queue.ring);
  if (sqe == nullptr && SubmitQueued()) {
    sqe = ::io_uring_get_sqe(&g_queue.ring);
  }
  return sqe;
}

// Finishes queuing the operation prepared in `sqe`, tagged `tag`.
void Queued(struct io_uring_sqe* sqe, std::uint64_t tag) {
  ::io_uring_sqe_set_data64(sqe, tag);
  // The kernel hands every unlinkat, and every close that may free a
  // directory, to a worker anyway; asking for that at once saves it a try
  // on the submitting thread.
  ::io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
  g_queue.unsubmitted[(g_queue.first + g_queue.count) % kKernelQueueEntries] =
      tag;
  ++g_queue.count;
  if (g_queue.count >= kSubmitBatch) SubmitQueued();
}

}  // namespace

bool KernelQueueReady(const KernelQueueCalls& calls) {
  if (g_queue.state == State::kUntried) {
    g_queue.calls = &calls;
    // Refused on old kernels, where io_uring is disabled, and under seccomp
    // filters that block it: deletion then stays synchronous. Kernels before
    // 6.1 refuse only the flags.
    g_queue.state = g_system_calls.ring_init(kKernelQueueEntries, &g_queue.ring,
                                             kRingFlags) == 0 ||
                            g_system_calls.ring_init(kKernelQueueEntries,
                                                     &g_queue.ring, 0) == 0
                        ? State::kReady
                        : State::kUnavailable;
    if (g_queue.state == State::kReady) {
      // Operations go to the kernel's bounded worker pool, by default four
      // workers a processor; each mostly waits on the disk, so every entry
      // gets a worker.
      unsigned workers[2] = {kKernelQueueEntries, 0};
      ::io_uring_register_iowq_max_workers(&g_queue.ring, workers);
    }
  }
  return g_queue.state == State::kReady;
}

bool KernelQueueTakesWork() {
  return g_queue.state == State::kReady && !g_queue.refuses_work;
}

void NoteKernelRefusesWork() { g_queue.refuses_work = true; }

bool KernelQueueRunning() { return g_queue.state == State::kReady; }

bool QueueUnlink(int directory, const char* name, int flags,
                 std::uint64_t tag) {
  struct io_uring_sqe* sqe = FreeEntry();
  if (sqe == nullptr) return false;
  ::io_uring_prep_unlinkat(sqe, directory, name, flags);
  Queued(sqe, tag);
  return true;
}

bool QueueClose(int fd, std::uint64_t tag) {
  struct io_uring_sqe* sqe = FreeEntry();
  if (sqe == nullptr) return false;
  ::io_uring_prep_close(sqe, fd);
  Queued(sqe, tag);
  return true;
}

bool SubmitQueued() {
  int busy = 0;
  int interrupted = 0;
  while (g_queue.count > 0) {
    int result = g_system_calls.ring_submit(&g_queue.ring);
    if (result == -EINTR && ++interrupted <= kInterruptedRetries) continue;
    if ((result == -EAGAIN || result == -EBUSY) && ++busy <= kBusyRetries) {
      // The kernel is short of room until some outcomes are reaped.
      g_queue.calls->take_in();
      continue;
    }
    if (result <= 0) {
      g_queue.calls->broke();
      return false;
    }
    // The kernel takes entries in the order they were queued.
    for (; result > 0 && g_queue.count > 0; --result) {
      std::uint64_t tag = g_queue.unsubmitted[g_queue.first];
      g_queue.first = (g_queue.first + 1) % kKernelQueueEntries;
      --g_queue.count;
      g_queue.calls->submitted(tag);
    }
  }
  return true;
}

bool HasUnsubmitted() { return g_queue.count > 0; }

void AskForOutcomes() {
  // Submitting takes in what has finished as well.
  if (g_queue.count > 0) {
    SubmitQueued();
  } else {
    g_system_calls.ring_submit(&g_queue.ring);
  }
}

bool TakeOutcome(std::uint64_t* tag, int* result) {
  struct io_uring_cqe* cqe;
  if (::io_uring_peek_cqe(&g_queue.ring, &cqe) != 0) return false;
  *tag = cqe->user_data;
  *result = cqe->res;
  ::io_uring_cqe_seen(&g_queue.ring, cqe);
  return true;
}

int WaitForOutcome() {
  struct io_uring_cqe* cqe;
  int result = -EINTR;
  for (int tries = 0; result == -EINTR && tries < kInterruptedRetries;
       ++tries) {
    g_queue.calls->before_wait();
    result = g_system_calls.ring_wait(&g_queue.ring, &cqe);
  }
  return result;
}

void GiveUpKernelQueue() { g_queue.state = State::kGivenUp; }

bool TakeUnsubmitted(std::uint64_t* tag) {
  if (g_queue.count == 0) return false;
  *tag = g_queue.unsubmitted[g_queue.first];
  g_queue.first = (g_queue.first + 1) % kKernelQueueEntries;
  --g_queue.count;
  return true;
}

void ResetKernelQueue() {
  if (g_queue.state == State::kReady || g_queue.state == State::kGivenUp) {
    ::io_uring_queue_exit(&g_queue.ring);
  }
  g_queue.state = State::kUntried;
  g_queue.refuses_work = false;
  g_queue.first = 0;
  g_queue.count = 0;
}
