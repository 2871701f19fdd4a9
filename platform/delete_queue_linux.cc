// Deleting with many operations in flight from one thread: files, and
// directories once their own entries are gone, are handed to the kernel as
// io_uring unlinkat operations relative to the open directory that holds
// them, and the kernel's workers carry them out side by side. File outcomes
// are kept in start order in a fixed ring of slots, so what is reported is
// exactly what deleting one file at a time would report, in the same order.

#include <liburing.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/delete_queue.h"
#include "platform/deletion_policy.h"
#include "platform/descriptor_window.h"
#include "platform/identity.h"
#include "platform/listing.h"
#include "platform/listing_reader.h"
#include "platform/process.h"
#include "platform/system_calls.h"
#include "platform/worker_pool.h"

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
constexpr unsigned kFileSlots = kMaxUncollectedDeletions;
// Uncollected deletions at most unless the file system's server is far
// away. Close by, deletions finish soon enough that more room gains
// nothing, and where one thread serves the file system the walk's own calls
// would wait behind all of them: 10 x 10 directories of 1,000 empty files
// through bindfs took 8.2 s with room for 2,048 against 7.6 s with 256.
constexpr unsigned kNearFileSlots = 256;
// Where the server is near, deletions in flight inside one directory at
// most; the next one there waits for one of them to finish (where it is
// far, see kFarInKernelInOneDirectory). Inside a directory the kernel deletes
// one entry at a time, so more only wait in line, and through the network
// stand-in that costs: 1,000 files in one directory took 3.2 s with all of
// them in flight at once, 3.1 s with up to 512 and 3.0 s with up to 256.
constexpr long kMaxInFlightInOneDirectory = 256;
// Where the server is far away, deletions handed to the kernel inside one
// directory at most. They wait there one behind another for the
// directory's lock, so two keep it busy (one runs, the next starts the
// moment it ends), and every one handed over must finish before an
// interrupted run can end: through a server 5 ms away, 256 made Ctrl-C take
// 4 s. The rest of the directory's deletions wait in their slots, not
// started, and are handed over as those finish; an interrupt drops them.
constexpr long kFarInKernelInOneDirectory = 2;
// Deletions handed to the program's workers that the walk waits for at
// once when it must wait: the walk then lists, and hands out as many, while
// the workers delete, rather than waking at every one.
constexpr unsigned long kTakenBackAtOnce = kFileSlots / 2;
// Directory removals in flight at once; past that they are done on the spot.
constexpr unsigned kRemovalSlots = 256;
constexpr unsigned kRingEntries = kFileSlots + kRemovalSlots;
// Outcomes are delivered to the thread only when it asks, on submitting or
// waiting. Otherwise each one marks the thread as having a signal pending:
// a FUSE or network file system then interrupts the thread's own calls
// (a server may fail them with EINTR), and getdents64 returns early.
constexpr unsigned kRingFlags =
    IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
// Marks a removal's number in what the kernel hands back.
constexpr std::uint64_t kRemovalTag = std::uint64_t{1} << 63;

// kGivenUp: set up, then failed; still open, since the kernel may still
// hold operations that use the walk's descriptors.
enum class Ring { kUntried, kReady, kUnavailable, kGivenUp };

// One unlinkat: of `name` inside `directory`; for a queued removal, then
// the close of the removed directory's own descriptor.
struct Operation {
  HANDLE directory;
  // A queued removal's own directory, kept open through the removal and
  // closed by the kernel after it (see RemoveEmptied); nullptr otherwise.
  HANDLE removed;
  int error;     // 0 when done
  bool closing;  // the removal is over and `removed` is being closed
  bool finished;
  bool submitted;  // handed to the kernel
  bool in_kernel;  // a file deletion queued to the kernel and not finished
  bool held;       // a file deletion waiting for its directory's turn
  bool dropped;    // finished without being started: the run was interrupted
  bool pooled;     // a file deletion handed to the program's workers
  char name[kMaxNameSize];
};

Operation g_files[kFileSlots];
// Absolute numbers of the oldest uncollected file deletion and of the next.
unsigned long g_oldest = 0;
unsigned long g_next = 0;

Operation g_removals[kRemovalSlots];
unsigned g_free_removals[kRemovalSlots];
unsigned g_free_removal_count = kRemovalSlots;
unsigned g_removals_in_flight = 0;
unsigned long g_failed_removals = 0;

// What has been queued to the kernel and not yet submitted, in queue order.
std::uint64_t g_unsubmitted[kRingEntries];
unsigned g_unsubmitted_first = 0;
unsigned g_unsubmitted_count = 0;

struct io_uring g_ring;
Ring g_ring_state = Ring::kUntried;
// The kernel handed an operation back without carrying it out, as when it
// cannot start a worker under a process or pids limit: nothing more is
// queued this run.
bool g_ring_refuses_work = false;
// File deletions waiting in their slots for their directory's turn.
unsigned long g_held = 0;
// File deletions the kernel has, in all directories.
long g_files_in_kernel = 0;
// The run was interrupted, and what had not started was dropped.
bool g_cancelled = false;

Operation& FileSlot(unsigned long number) {
  return g_files[number % kFileSlots];
}

Operation& OperationOf(std::uint64_t data) {
  if ((data & kRemovalTag) != 0) return g_removals[data & ~kRemovalTag];
  return FileSlot(data);
}

bool RingReady() {
  if (g_ring_state == Ring::kUntried) {
    // Refused on old kernels, where io_uring is disabled, and under seccomp
    // filters that block it: deletion then stays synchronous. Kernels before
    // 6.1 refuse only the flags.
    g_ring_state =
        g_system_calls.ring_init(kRingEntries, &g_ring, kRingFlags) == 0 ||
                g_system_calls.ring_init(kRingEntries, &g_ring, 0) == 0
            ? Ring::kReady
            : Ring::kUnavailable;
    if (g_ring_state == Ring::kReady) {
      // Operations go to the kernel's bounded worker pool, by default four
      // workers a processor; each mostly waits on the disk, so every slot
      // gets a worker.
      unsigned workers[2] = {kRingEntries, 0};
      ::io_uring_register_iowq_max_workers(&g_ring, workers);
    }
  }
  return g_ring_state == Ring::kReady;
}

// True while operations may be handed to the kernel.
bool CanQueue() { return RingReady() && !g_ring_refuses_work; }

void FinishRemoval(Operation& removal);
void FinishClose(Operation& removal);

// Takes in the end of a removal's step: the removal itself, or the close
// that follows it.
void FinishRemovalStep(Operation& removal) {
  if (removal.closing) {
    FinishClose(removal);
  } else {
    FinishRemoval(removal);
  }
}

// Removes directory `directory`, all of whose entries are gone: queued, or
// on the spot. `after_removal` when its last entry was a directory whose
// removal just finished. Returns its parent when the removal is already
// over, so that the caller can let the parent know.
HANDLE RemoveEmptied(HANDLE directory, bool after_removal);

// One entry of `directory` is dealt with (`after_removal`: a subdirectory
// removed); a directory waiting for its last entry is removed in turn, and
// so on up.
void Release(HANDLE directory, bool after_removal) {
  while (directory != nullptr && --directory->outstanding == 0 &&
         directory->remove_when_empty) {
    directory = RemoveEmptied(directory, after_removal);
    after_removal = true;
  }
}

bool EnqueueFile(Operation& deletion, unsigned long number);

// Finishes `deletion` without starting it: the run is ending.
void Drop(Operation& deletion) {
  deletion.error = ECANCELED;
  deletion.dropped = true;
  deletion.finished = true;
  Release(deletion.directory, false);
}

// Deletes `name` in `directory` on the spot, as unlinkat with `flags`
// does; 0, or the error. Someone else removing the entry first leaves what
// was asked for.
int UnlinkNow(HANDLE directory, const char* name, int flags) {
  int result = g_system_calls.unlinkat(directory->fd, name, flags);
  return result == 0 || errno == ENOENT ? 0 : errno;
}

void DeleteNow(Operation& deletion) {
  SpotTimer timer = StartTiming(Kind::kFile);
  deletion.error = UnlinkNow(deletion.directory, deletion.name, 0);
  FinishTiming(Kind::kFile, timer);
  deletion.finished = true;
  Release(deletion.directory, false);
}

void RemoveNow(Operation& removal) {
  SpotTimer timer = StartTiming(Kind::kDirectory);
  removal.error = UnlinkNow(removal.directory, removal.name, AT_REMOVEDIR);
  FinishTiming(Kind::kDirectory, timer);
  removal.finished = true;
}

// Hands the next deletions of `directory` waiting for their turn to the
// kernel while it has room for them there, or, where the ring can no
// longer take them, carries them out on the spot; once the run is
// interrupted they are dropped instead.
void HandOverWaiting(HANDLE directory) {
  for (unsigned long n = g_oldest; n != g_next && directory->held > 0; ++n) {
    Operation& deletion = FileSlot(n);
    if (!deletion.held || deletion.directory != directory) continue;
    if (!g_cancelled && CanQueue() &&
        directory->in_kernel >= kFarInKernelInOneDirectory) {
      return;
    }
    deletion.held = false;
    --directory->held;
    --g_held;
    if (g_cancelled) {
      Drop(deletion);
    } else if (!(CanQueue() && EnqueueFile(deletion, n))) {
      DeleteNow(deletion);
    }
  }
}

// A file deletion the kernel had is over, however: its directory's next one
// may go.
void LeftKernel(Operation& deletion) {
  if (!deletion.in_kernel) return;
  deletion.in_kernel = false;
  --deletion.directory->in_kernel;
  --g_files_in_kernel;
  HandOverWaiting(deletion.directory);
}

// Carries out on the spot an operation the kernel never carried out,
// numbered `data`.
void DoNow(Operation& operation, std::uint64_t data) {
  if ((data & kRemovalTag) == 0) {
    // First: carrying it out may remove its directory.
    LeftKernel(operation);
    if (g_cancelled) {
      Drop(operation);
    } else {
      DeleteNow(operation);
    }
  } else if (operation.closing) {
    // Never closed: the descriptor is still ours to close.
    CloseListing(operation.removed);
    operation.removed = nullptr;
    FinishClose(operation);
  } else {
    if (g_cancelled) {
      operation.error = ECANCELED;
      operation.finished = true;
    } else {
      RemoveNow(operation);
    }
    FinishRemoval(operation);
  }
}

// True when `result` says the kernel never started `operation`: it had no
// worker to give it. A close that was interrupted has still let go of its
// descriptor, and must never be repeated.
bool NeverStarted(const Operation& operation, int result) {
  if (result == -ECANCELED) return true;
  return !operation.closing && (result == -EAGAIN || result == -EINTR);
}

// True when the entry `name` of `directory` is gone.
bool IsGone(HANDLE directory, const char* name) {
  struct statx st;
  return StatAt(directory->fd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &st) !=
             0 &&
         errno == ENOENT;
}

// Settles a deletion or removal that the kernel handed back cancelled or
// interrupted once the run was interrupted: nothing more is started, so it
// is done if its name is gone, and otherwise was never done.
void SettleInterrupted(Operation& operation, std::uint64_t data) {
  bool gone = IsGone(operation.directory, operation.name);
  operation.finished = true;
  operation.error = gone ? 0 : ECANCELED;
  if ((data & kRemovalTag) != 0) {
    FinishRemovalStep(operation);
    return;
  }
  operation.dropped = !gone;
  LeftKernel(operation);
  Release(operation.directory, false);
}

// Takes in the outcomes of file deletions the workers have made, in the
// order they were handed out.
void TakeInPooled() {
  unsigned long number;
  int error;
  bool dropped;
  while (TakeEndedJob(&number, &error, &dropped)) {
    Operation& deletion = FileSlot(number);
    deletion.error = error;
    deletion.dropped = dropped;
    deletion.finished = true;
    Release(deletion.directory, false);
  }
}

// Hands the file deletion numbered `number` to the program's workers if
// they pay here; false, handing nothing, otherwise.
bool HandToWorkersIfTheyPay(Operation& deletion, unsigned long number) {
  if (!WorkersHaveRoom() || !ShouldHandToWorkers() ||
      StartWorkers(WorkersWanted()) < 2) {
    return false;
  }
  deletion.pooled = true;
  HandToWorkers(deletion.directory->fd, deletion.name, 0, number);
  return true;
}

// Takes in one outcome the kernel handed back.
void Record(const struct io_uring_cqe* cqe) {
  Operation& operation = OperationOf(cqe->user_data);
  if (NeverStarted(operation, cqe->res)) {
    if (g_cancelled && !operation.closing) {
      SettleInterrupted(operation, cqe->user_data);
      return;
    }
    g_ring_refuses_work = true;
    DoNow(operation, cqe->user_data);
    return;
  }
  // Someone else removing the entry first leaves what was asked for.
  operation.error = cqe->res < 0 && cqe->res != -ENOENT ? -cqe->res : 0;
  operation.finished = true;
  if ((cqe->user_data & kRemovalTag) != 0) {
    FinishRemovalStep(operation);
  } else {
    LeftKernel(operation);
    Release(operation.directory, false);
  }
}

void Reap() {
  struct io_uring_cqe* cqe;
  while (::io_uring_peek_cqe(&g_ring, &cqe) == 0) {
    // Seen first: taking it in may queue more.
    struct io_uring_cqe copy = *cqe;
    ::io_uring_cqe_seen(&g_ring, cqe);
    Record(&copy);
  }
}

// Settles an operation whose outcome the ring can no longer tell: it is done
// if its name is gone. The kernel may still carry it out, relative to the
// directory's descriptor, so that descriptor is never closed.
void JudgeUnknown(Operation& operation) {
  operation.directory->pinned = true;
  bool gone = IsGone(operation.directory, operation.name);
  operation.error = gone ? 0 : EIO;
  operation.finished = true;
}

void CancelIfInterrupted();

// Waits for an outcome, again while interrupted, but not forever; the
// result of the last wait. A signal that asks the run to end cancels what
// has not started at once.
int WaitUninterrupted() {
  struct io_uring_cqe* cqe;
  int result = -EINTR;
  for (int tries = 0; result == -EINTR && tries < kInterruptedRetries;
       ++tries) {
    CancelIfInterrupted();
    result = g_system_calls.ring_wait(&g_ring, &cqe);
  }
  return result;
}

// Every operation handed to the kernel that has not finished, waited for.
void WaitForSubmitted() {
  for (;;) {
    bool waiting = g_removals_in_flight > 0;
    for (unsigned long n = g_oldest; n != g_next && !waiting; ++n) {
      waiting = FileSlot(n).submitted && !FileSlot(n).finished;
    }
    if (!waiting) return;
    if (WaitUninterrupted() < 0) break;
    Reap();
  }
  for (unsigned long n = g_oldest; n != g_next; ++n) {
    Operation& deletion = FileSlot(n);
    if (deletion.submitted && !deletion.finished) {
      JudgeUnknown(deletion);
      LeftKernel(deletion);
      Release(deletion.directory, false);
    }
  }
  for (Operation& removal : g_removals) {
    if (removal.submitted && !removal.finished) {
      // A close whose outcome is unknown leaves its descriptor to the
      // kernel: FinishClose never closes it again.
      if (!removal.closing) JudgeUnknown(removal);
      FinishRemovalStep(removal);
    }
  }
}

// The ring failed in a way that retrying will not mend. What the kernel has
// not taken is done here; what it has taken is waited for, or, if even that
// is impossible, judged by whether its name is still there, so nothing is
// ever called deleted that may not be.
void GiveUpRing() {
  g_ring_state = Ring::kGivenUp;
  for (; g_unsubmitted_count > 0; --g_unsubmitted_count) {
    std::uint64_t data = g_unsubmitted[g_unsubmitted_first];
    g_unsubmitted_first = (g_unsubmitted_first + 1) % kRingEntries;
    DoNow(OperationOf(data), data);
  }
  WaitForSubmitted();
}

// Hands every queued operation to the kernel; false when the ring broke.
bool Submit() {
  int busy = 0;
  int interrupted = 0;
  while (g_unsubmitted_count > 0) {
    int result = g_system_calls.ring_submit(&g_ring);
    if (result == -EINTR && ++interrupted <= kInterruptedRetries) continue;
    if ((result == -EAGAIN || result == -EBUSY) && ++busy <= kBusyRetries) {
      // The kernel is short of room until some outcomes are reaped.
      Reap();
      continue;
    }
    if (result <= 0) {
      GiveUpRing();
      return false;
    }
    // The kernel takes entries in the order they were queued.
    for (; result > 0 && g_unsubmitted_count > 0; --result) {
      OperationOf(g_unsubmitted[g_unsubmitted_first]).submitted = true;
      g_unsubmitted_first = (g_unsubmitted_first + 1) % kRingEntries;
      --g_unsubmitted_count;
    }
  }
  return true;
}

// A free entry to queue an operation in; nullptr when the ring cannot take
// one.
struct io_uring_sqe* FreeEntry() {
  struct io_uring_sqe* sqe = ::io_uring_get_sqe(&g_ring);
  if (sqe == nullptr && Submit()) sqe = ::io_uring_get_sqe(&g_ring);
  return sqe;
}

// Once the run is interrupted: drops every file deletion still waiting for
// its turn. What the kernel has runs to its end, which where the server is
// far is at most two deletions a directory. Asking the kernel to cancel
// them would not shorten that: they wait for the directory's lock, which
// nothing interrupts, or in a request to the server, which a server that
// honours interrupts answers EINTR; each must then be looked at again, a
// round trip apiece, and through a server 5 ms away that made Ctrl-C take
// 120 ms instead of 35.
void CancelIfInterrupted() {
  if (g_cancelled || !Interrupted()) return;
  g_cancelled = true;
  DropJobsNotStarted();
  for (unsigned long n = g_oldest; n != g_next && g_held > 0; ++n) {
    Operation& deletion = FileSlot(n);
    if (!deletion.held) continue;
    deletion.held = false;
    --deletion.directory->held;
    --g_held;
    Drop(deletion);
  }
}

// Finishes queuing the operation prepared in `sqe`, numbered `data`.
void Queued(struct io_uring_sqe* sqe, std::uint64_t data) {
  ::io_uring_sqe_set_data64(sqe, data);
  // The kernel hands every unlinkat, and every close that may free a
  // directory, to a worker anyway; asking for that at once saves it a try
  // on the submitting thread.
  ::io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
  g_unsubmitted[(g_unsubmitted_first + g_unsubmitted_count) % kRingEntries] =
      data;
  ++g_unsubmitted_count;
  if (g_unsubmitted_count >= kSubmitBatch) Submit();
}

// Queues `operation`, numbered `data`, to the kernel; false, queuing
// nothing, when the ring cannot take it.
bool Enqueue(Operation& operation, std::uint64_t data, int flags) {
  struct io_uring_sqe* sqe = FreeEntry();
  if (sqe == nullptr) return false;
  ::io_uring_prep_unlinkat(sqe, operation.directory->fd, operation.name, flags);
  Queued(sqe, data);
  return true;
}

// Queues the file deletion numbered `number`; false, queuing nothing, when
// the ring cannot take it.
bool EnqueueFile(Operation& deletion, unsigned long number) {
  if (!Enqueue(deletion, number, 0)) return false;
  deletion.in_kernel = true;
  ++deletion.directory->in_kernel;
  ++g_files_in_kernel;
  return true;
}

// Queues the close of `removal.removed`; false, queuing nothing, when the
// ring cannot take it.
bool EnqueueClose(Operation& removal) {
  struct io_uring_sqe* sqe = FreeEntry();
  if (sqe == nullptr) return false;
  ::io_uring_prep_close(sqe, removal.removed->fd);
  removal.closing = true;
  removal.finished = false;
  removal.submitted = false;
  Queued(sqe, kRemovalTag | static_cast<unsigned>(&removal - g_removals));
  return true;
}

// Waits for one outcome from the kernel; false when the ring broke.
bool WaitOnce() {
  if (g_unsubmitted_count > 0 && !Submit()) return false;
  if (WaitUninterrupted() < 0) {
    GiveUpRing();
    return false;
  }
  Reap();
  return true;
}

void WaitFor(const Operation& operation) {
  if (operation.pooled) {
    while (!operation.finished && WaitForOldestJobs(kTakenBackAtOnce)) {
      TakeInPooled();
    }
    return;
  }
  while (!operation.finished && g_ring_state == Ring::kReady && WaitOnce()) {
  }
}

void FreeRemovalSlot(Operation& removal) {
  removal.submitted = false;
  --g_removals_in_flight;
  g_free_removals[g_free_removal_count++] =
      static_cast<unsigned>(&removal - g_removals);
}

// The removed directory's descriptor is gone, closed by the kernel (or its
// fate unknown, which leaves it to the kernel too): its handle is let go
// without closing it, the removal's slot with it, and only now does the
// parent count it as gone. Removing the parent while the kernel still frees
// the directory would make that removal wait for it, busily.
void FinishClose(Operation& removal) {
  if (removal.removed != nullptr) {
    removal.removed->pinned = true;
    CloseListing(removal.removed);
    removal.removed = nullptr;
  }
  removal.closing = false;
  HANDLE parent = removal.directory;
  FreeRemovalSlot(removal);
  Release(parent, true);
}

// Has the kernel close the directory that `removal` removed; false when
// there is none left to close: none was kept open, or it is closed here
// because it stayed (closing it frees nothing) or the ring cannot take it.
bool CloseRemoved(Operation& removal) {
  if (removal.removed == nullptr) return false;
  if (removal.error == 0 && g_ring_state == Ring::kReady &&
      !g_ring_refuses_work && EnqueueClose(removal)) {
    return true;
  }
  CloseListing(removal.removed);
  removal.removed = nullptr;
  return false;
}

void FinishRemoval(Operation& removal) {
  if (removal.error != 0) ++g_failed_removals;
  // Otherwise FinishClose lets the parent know.
  if (CloseRemoved(removal)) return;
  HANDLE parent = removal.directory;
  FreeRemovalSlot(removal);
  Release(parent, true);
}

unsigned TakeRemovalSlot() {
  // All free: the list may never have been filled.
  if (g_free_removal_count == kRemovalSlots) {
    for (unsigned i = 0; i < kRemovalSlots; ++i) g_free_removals[i] = i;
  }
  return g_free_removals[--g_free_removal_count];
}

// A queued removal keeps the directory's own descriptor open and has the
// kernel close it afterwards. Whoever lets go of a directory's last
// reference frees what it held, and on a disk that discards freed blocks
// waits for that; removing holds the lock on the parent, so a removal that
// let go of the last reference would make its siblings' removals wait in
// turn, while closes run side by side.
HANDLE RemoveEmptied(HANDLE directory, bool after_removal) {
  Operation removal;
  std::memcpy(removal.name, directory->name, sizeof removal.name);
  removal.directory = directory->parent;
  removal.removed = nullptr;
  removal.closing = false;
  removal.error = 0;
  removal.finished = false;
  removal.submitted = false;
  if (!Interrupted() && ShouldQueue(Kind::kDirectory, after_removal) &&
      CanQueue() && g_free_removal_count > 0) {
    unsigned slot = TakeRemovalSlot();
    g_removals[slot] = removal;
    g_removals[slot].removed = directory;
    ++g_removals_in_flight;
    // Should the ring break meanwhile, the removal is finished either way.
    if (Enqueue(g_removals[slot], kRemovalTag | slot, AT_REMOVEDIR)) {
      return nullptr;
    }
    --g_removals_in_flight;
    g_free_removals[g_free_removal_count++] = slot;
  }
  // Nothing uses its own descriptor any more.
  CloseListing(directory);
  // Once interrupted, nothing more is started, removals neither.
  if (g_cancelled || Interrupted()) {
    removal.error = ECANCELED;
  } else {
    RemoveNow(removal);
  }
  if (removal.error != 0) ++g_failed_removals;
  return removal.directory;
}

// Takes in whatever the kernel has finished, so that removals free their
// slots, and their parents follow, even while no file is queued. While
// deletions wait for their directory's turn, the kernel is asked for what
// it has finished, which it hands over only when asked, so that their turn
// comes as soon as it can.
void ReapIfRunning() {
  CancelIfInterrupted();
  TakeInPooled();
  if (g_ring_state != Ring::kReady) return;
  if (g_held > 0) {
    // Submitting takes in what has finished as well.
    if (g_unsubmitted_count > 0) {
      Submit();
    } else {
      g_system_calls.ring_submit(&g_ring);
    }
  }
  Reap();
}

// Lets everything in flight finish and starts a probe, if the policy wants
// one. Only where the walk may wait: never while outcomes are taken in.
void ProbeIfWanted() {
  if (!WantsProbe()) return;
  while (WaitForRunningA()) {
  }
  StartProbe();
}

// True when a deletion in `listing` handed to the kernel would gain by it:
// always where deletions inside one directory do not wait for one another;
// through a server, only while other directories' deletions, or the walk's
// own calls still to come, run beside it. Inside a lone directory the
// kernel's workers only take turns at its lock, and through a server close
// by each deletion then pays a worker's wake-up that one made on the spot
// does not: through sshfs to this machine, 1,000 files in one directory
// took 1.11 times rm -rf's time queued, 0.98 on the spot. Where each
// request takes a millisecond the kernel's two in flight gain a little
// (0.90 against 0.96), but where a server answers in about the half
// millisecond that tells near from far, as sshfs does here, a run would
// then be fast or slow by the luck of its first deletions.
bool RunsBesideSomething(const FindListing* listing) {
  return !FileSystemIsServed() || g_files_in_kernel > listing->in_kernel ||
         g_removals_in_flight > 0 || WalkHasMoreThan(listing);
}

}  // namespace

bool StartDeleteFileA(HANDLE listing, const char* name) {
  ProbeIfWanted();
  bool far = DeletionsAreFar();
  // The workers' deletions are not held back by the near limit: it spares
  // a single-threaded server, and they serve none.
  bool wide = far || (WorkersWanted() > 0 && JobsOut() > 0);
  if (g_next - g_oldest >= (wide ? kFileSlots : kNearFileSlots)) return false;
  unsigned long number = g_next++;
  Operation& deletion = FileSlot(number);
  std::size_t length = ::strnlen(name, kMaxNameSize - 1);
  std::memcpy(deletion.name, name, length);
  deletion.name[length] = '\0';
  deletion.directory = listing;
  deletion.removed = nullptr;
  deletion.closing = false;
  deletion.error = 0;
  deletion.finished = false;
  deletion.submitted = false;
  deletion.in_kernel = false;
  deletion.held = false;
  deletion.dropped = false;
  deletion.pooled = false;
  if (name[length] != '\0') {
    // Longer than any name a listing delivers: not a name to act on.
    deletion.error = ENAMETOOLONG;
    deletion.finished = true;
    return true;
  }
  if (Interrupted()) {
    ++listing->outstanding;
    Drop(deletion);
    return true;
  }
  bool queue = RunsBesideSomething(listing) &&
               ShouldQueue(Kind::kFile, false) && CanQueue();
  while (queue && !far && listing->outstanding >= kMaxInFlightInOneDirectory) {
    queue = WaitOnce() && CanQueue();
  }
  ++listing->outstanding;
  if (queue && far && listing->in_kernel >= kFarInKernelInOneDirectory) {
    deletion.held = true;
    ++listing->held;
    ++g_held;
    return true;
  }
  if (!queue && HandToWorkersIfTheyPay(deletion, number)) return true;
  if (!(queue && EnqueueFile(deletion, number))) DeleteNow(deletion);
  return true;
}

bool FinishDeleteFileA(bool wait, const char** name, bool* deleted,
                       bool* started) {
  ReapIfRunning();
  if (g_oldest == g_next) return false;
  Operation& deletion = FileSlot(g_oldest);
  if (!deletion.finished) {
    if (!wait) return false;
    WaitFor(deletion);
  }
  ++g_oldest;
  *name = deletion.name;
  *deleted = deletion.error == 0;
  *started = !deletion.dropped;
  return true;
}

void RemoveDirectoryWhenEmptyA(HANDLE parent, const char* name,
                               HANDLE directory) {
  ProbeIfWanted();
  // First: once `directory` is marked, an outcome taken in could remove it
  // before it is counted once more below.
  ReapIfRunning();
  if (directory == INVALID_HANDLE_VALUE) {
    if (Interrupted() || UnlinkNow(parent, name, AT_REMOVEDIR) != 0) {
      ++g_failed_removals;
    }
    return;
  }
  std::size_t length = ::strnlen(name, kMaxNameSize - 1);
  std::memcpy(directory->name, name, length);
  directory->name[length] = '\0';
  directory->parent = parent;
  directory->remove_when_empty = true;
  ++parent->outstanding;
  // Counted once more and let go, so that an empty one goes at once.
  ++directory->outstanding;
  Release(directory, false);
}

void KeepDeletionsGoingA() {
  if (g_held > 0) ReapIfRunning();
}

bool WaitForRemovalA() {
  if (g_removals_in_flight == 0) return false;
  WaitOnce();
  return true;
}

bool WaitForRunningA() {
  bool running = g_removals_in_flight > 0;
  for (unsigned long n = g_oldest; n != g_next && !running; ++n) {
    running = !FileSlot(n).finished;
  }
  if (!running) return false;
  // The workers' jobs end within a call each; the kernel's may wait long.
  if (JobsOut() > 0) {
    WaitForOldestJobs(JobsOut());
    TakeInPooled();
    return true;
  }
  WaitOnce();
  return true;
}

unsigned long FailedDirectoryRemovals() { return g_failed_removals; }

void ResetDeleteQueue() {
  if (g_ring_state == Ring::kReady || g_ring_state == Ring::kGivenUp) {
    ::io_uring_queue_exit(&g_ring);
  }
  g_ring_state = Ring::kUntried;
  g_ring_refuses_work = false;
  g_held = 0;
  g_files_in_kernel = 0;
  g_cancelled = false;
}
