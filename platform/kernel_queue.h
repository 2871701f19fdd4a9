#ifndef KESTRIM_PLATFORM_KERNEL_QUEUE_H_
#define KESTRIM_PLATFORM_KERNEL_QUEUE_H_

// The kernel's queue of deletions: an io_uring ring through which unlinkat
// and close operations, each known by a tag of the caller's, are handed to
// the kernel's workers in batches, and their outcomes taken back. Where the
// kernel refuses io_uring it is never ready, and the caller deletes on the
// spot.

#include <cstdint>

// What the queue asks of its user while it works.
struct KernelQueueCalls {
  // The kernel took the operation tagged `tag`; called in queue order.
  void (*submitted)(std::uint64_t tag);
  // Outcomes waiting should be taken in: the kernel has no room until then.
  void (*take_in)();
  // Called before each wait for an outcome, so that an interrupt cancels
  // what has not started at once.
  void (*before_wait)();
  // Submitting failed in a way that retrying will not mend: the caller
  // gives the ring up (GiveUpKernelQueue) and carries out what it holds.
  void (*broke)();
};

// Operations queued or in flight at once, at most.
constexpr unsigned kKernelQueueEntries = 2048 + 256;

// Sets up the ring on first use, with `calls`; true while it works. False
// where the kernel refuses io_uring, or once the ring is given up.
bool KernelQueueReady(const KernelQueueCalls& calls);

// True while the ring works and the kernel has never handed an operation
// back without carrying it out.
bool KernelQueueTakesWork();

// The kernel handed an operation back without carrying it out, as when it
// cannot start a worker under a process or pids limit: nothing more is
// queued this run.
void NoteKernelRefusesWork();

// True while the ring is set up and works; never sets it up.
bool KernelQueueRunning();

// Queues unlinkat(`directory`, `name`, `flags`), tagged `tag`; false,
// queuing nothing, when the ring has no room even after submitting. `name`
// must stay as it is until the operation is submitted.
bool QueueUnlink(int directory, const char* name, int flags, std::uint64_t tag);

// Queues close(`fd`), tagged `tag`; false, queuing nothing, when the ring
// has no room.
bool QueueClose(int fd, std::uint64_t tag);

// Hands every queued operation to the kernel; false when the ring broke
// (and `broke` was called).
bool SubmitQueued();

// True while some operation is queued and not yet submitted.
bool HasUnsubmitted();

// Asks the kernel for outcomes it has finished, which it hands over only
// when asked, submitting what is queued as well.
void AskForOutcomes();

// Takes one finished outcome without waiting: its tag, and its result (0
// or -errno); false when none waits.
bool TakeOutcome(std::uint64_t* tag, int* result);

// Waits for an outcome, again while interrupted, but not forever; 0, or
// -errno when waiting failed.
int WaitForOutcome();

// Marks the ring broken for the rest of the run: it is never ready again,
// though it stays open, since the kernel may still hold operations that
// use the caller's descriptors.
void GiveUpKernelQueue();

// The tag of the oldest operation queued and never submitted, forgotten;
// false when none is left. Once the ring is given up, those are the
// caller's to carry out.
bool TakeUnsubmitted(std::uint64_t* tag);

// Closes the ring and forgets everything, for a walk afresh; only while
// nothing is in flight.
void ResetKernelQueue();

#endif  // KESTRIM_PLATFORM_KERNEL_QUEUE_H_
