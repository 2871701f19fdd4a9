// Deleting with many operations in flight from one thread: files, and
// directories once their own entries are gone, are handed to the kernel's
// queue, to the program's workers, or deleted on the spot, relative to the
// open directory that holds them, as the deletion policy chooses. File
// outcomes are kept in start order in a fixed ring of slots, so what is
// reported is exactly what deleting one file at a time would report, in the
// same order.

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/delete_queue.h"
#include "platform/deletion_policy.h"
#include "platform/descriptor_window.h"
#include "platform/identity.h"
#include "platform/kernel_queue.h"
#include "platform/listing.h"
#include "platform/listing_reader.h"
#include "platform/process.h"
#include "platform/system_calls.h"
#include "platform/worker_pool.h"

namespace {

constexpr unsigned kFileSlots = kMaxUncollectedDeletions;
// Uncollected deletions at most unless the file system's server is far
// away or the workers delete. Close by, deletions finish soon enough that
// more room gains nothing, and where one thread serves the file system the
// walk's own calls would wait behind all of them (see DESIGN, "The figures
// behind the constants").
constexpr unsigned kNearFileSlots = 256;
// Where the server is near, deletions in flight inside one directory at
// most; the next one there waits for one of them to finish (where it is
// far, see kFarInKernelInOneDirectory). Inside a directory the kernel deletes
// one entry at a time, so more only wait in line, and through a server
// that costs.
constexpr long kMaxInFlightInOneDirectory = 256;
// Where the server is far away, deletions handed to the kernel inside one
// directory at most. They wait there one behind another for the
// directory's lock, so two keep it busy (one runs, the next starts the
// moment it ends), and every one handed over must finish before an
// interrupted run can end, so Ctrl-C waits for two round trips, not 256.
// The rest of the directory's deletions wait in their slots, not started,
// and are handed over as those finish; an interrupt drops them.
constexpr long kFarInKernelInOneDirectory = 2;
// Deletions handed to the program's workers that the walk waits for at
// once when it must wait: the walk then lists, and hands out as many, while
// the workers delete, rather than waking at every one.
constexpr unsigned long kTakenBackAtOnce = kFileSlots / 2;
// Directory removals in flight at once; past that they are done on the spot.
constexpr unsigned kRemovalSlots = 256;
static_assert(kKernelQueueEntries >= kFileSlots + kRemovalSlots,
              "every deletion and removal in flight fits the kernel's queue");
static_assert(kMaxJobs >= kFileSlots, "every file deletion fits the pool");
// Marks a removal's number in what the kernel hands back.
constexpr std::uint64_t kRemovalTag = std::uint64_t{1} << 63;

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

// The engine's state: the slots of file deletions and of directory
// removals, and what is in flight where.
struct Engine {
  Operation files[kFileSlots];
  // Absolute numbers of the oldest uncollected file deletion and of the
  // next.
  unsigned long oldest = 0;
  unsigned long next = 0;
  Operation removals[kRemovalSlots];
  unsigned free_removals[kRemovalSlots];
  unsigned free_removal_count = kRemovalSlots;
  unsigned removals_in_flight = 0;
  unsigned long failed_removals = 0;
  // File deletions waiting in their slots for their directory's turn.
  unsigned long held = 0;
  // File deletions the kernel has, in all directories.
  long files_in_kernel = 0;
  // The run was interrupted, and what had not started was dropped.
  bool cancelled = false;
};

Engine g_engine;

Operation& FileSlot(unsigned long number) {
  return g_engine.files[number % kFileSlots];
}

Operation& OperationOf(std::uint64_t data) {
  if ((data & kRemovalTag) != 0) return g_engine.removals[data & ~kRemovalTag];
  return FileSlot(data);
}

void Reap();
void CancelIfInterrupted();
void GiveUpRing();

void MarkSubmitted(std::uint64_t data) { OperationOf(data).submitted = true; }

const KernelQueueCalls kQueueCalls = {MarkSubmitted, Reap, CancelIfInterrupted,
                                      GiveUpRing};

// True while operations may be handed to the kernel.
bool CanQueue() {
  return KernelQueueReady(kQueueCalls) && KernelQueueTakesWork();
}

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
  // While the workers run, their turns at the processors and the
  // directories' locks would count as waiting.
  if (JobsOut() == 0) FinishTiming(Kind::kFile, timer);
  deletion.finished = true;
  Release(deletion.directory, false);
}

void RemoveNow(Operation& removal) {
  SpotTimer timer = StartTiming(Kind::kDirectory);
  removal.error = UnlinkNow(removal.directory, removal.name, AT_REMOVEDIR);
  if (JobsOut() == 0) FinishTiming(Kind::kDirectory, timer);
  removal.finished = true;
}

// Hands the next deletions of `directory` waiting for their turn to the
// kernel while it has room for them there, or, where the ring can no
// longer take them, carries them out on the spot; once the run is
// interrupted they are dropped instead.
void HandOverWaiting(HANDLE directory) {
  for (unsigned long n = g_engine.oldest;
       n != g_engine.next && directory->held > 0; ++n) {
    Operation& deletion = FileSlot(n);
    if (!deletion.held || deletion.directory != directory) continue;
    if (!g_engine.cancelled && CanQueue() &&
        directory->in_kernel >= kFarInKernelInOneDirectory) {
      return;
    }
    deletion.held = false;
    --directory->held;
    --g_engine.held;
    if (g_engine.cancelled) {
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
  --g_engine.files_in_kernel;
  HandOverWaiting(deletion.directory);
}

// Carries out on the spot an operation the kernel never carried out,
// numbered `data`.
void DoNow(Operation& operation, std::uint64_t data) {
  if ((data & kRemovalTag) == 0) {
    // First: carrying it out may remove its directory.
    LeftKernel(operation);
    if (g_engine.cancelled) {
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
    if (g_engine.cancelled) {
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
  JobTiming timing;
  while (TakeEndedJob(&number, &error, &dropped, &timing)) {
    if ((number & kRemovalTag) != 0) {
      if (timing.timed) {
        NoteTiming(Kind::kDirectory, timing.wall, timing.waiting);
      }
      Operation& removal = OperationOf(number);
      removal.error = error;
      removal.finished = true;
      FinishRemoval(removal);
      continue;
    }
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
  if (!WorkersHaveRoom() || !ShouldHandToWorkers(Kind::kFile) ||
      StartWorkers(WorkersWanted()) < 2) {
    return false;
  }
  deletion.pooled = true;
  HandToWorkers(deletion.directory->fd, deletion.name, 0, number, false);
  return true;
}

// Takes in one outcome the kernel handed back: of the operation numbered
// `data`, with `result`.
void Record(std::uint64_t data, int result) {
  Operation& operation = OperationOf(data);
  if (NeverStarted(operation, result)) {
    if (g_engine.cancelled && !operation.closing) {
      SettleInterrupted(operation, data);
      return;
    }
    NoteKernelRefusesWork();
    DoNow(operation, data);
    return;
  }
  // Someone else removing the entry first leaves what was asked for.
  operation.error = result < 0 && result != -ENOENT ? -result : 0;
  operation.finished = true;
  if ((data & kRemovalTag) != 0) {
    FinishRemovalStep(operation);
  } else {
    LeftKernel(operation);
    Release(operation.directory, false);
  }
}

void Reap() {
  std::uint64_t data;
  int result;
  // Each is let go of first: taking it in may queue more.
  while (TakeOutcome(&data, &result)) Record(data, result);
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

// Every operation handed to the kernel that has not finished, waited for.
void WaitForSubmitted() {
  for (;;) {
    bool waiting = g_engine.removals_in_flight > 0;
    for (unsigned long n = g_engine.oldest; n != g_engine.next && !waiting;
         ++n) {
      waiting = FileSlot(n).submitted && !FileSlot(n).finished;
    }
    if (!waiting) return;
    if (WaitForOutcome() < 0) break;
    Reap();
  }
  for (unsigned long n = g_engine.oldest; n != g_engine.next; ++n) {
    Operation& deletion = FileSlot(n);
    if (deletion.submitted && !deletion.finished) {
      JudgeUnknown(deletion);
      LeftKernel(deletion);
      Release(deletion.directory, false);
    }
  }
  for (Operation& removal : g_engine.removals) {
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
  GiveUpKernelQueue();
  std::uint64_t data;
  while (TakeUnsubmitted(&data)) DoNow(OperationOf(data), data);
  WaitForSubmitted();
}

// Once the run is interrupted: drops every file deletion still waiting for
// its turn. What the kernel has runs to its end, which where the server is
// far is at most two deletions a directory. Asking the kernel to cancel
// them would not shorten that: they wait for the directory's lock, which
// nothing interrupts, or in a request to the server, which a server that
// honours interrupts answers EINTR; each must then be looked at again, a
// round trip apiece, which makes Ctrl-C slower, not faster.
void CancelIfInterrupted() {
  if (g_engine.cancelled || !Interrupted()) return;
  g_engine.cancelled = true;
  DropJobsNotStarted();
  for (unsigned long n = g_engine.oldest;
       n != g_engine.next && g_engine.held > 0; ++n) {
    Operation& deletion = FileSlot(n);
    if (!deletion.held) continue;
    deletion.held = false;
    --deletion.directory->held;
    --g_engine.held;
    Drop(deletion);
  }
}

// Queues the file deletion numbered `number`; false, queuing nothing, when
// the ring cannot take it.
bool EnqueueFile(Operation& deletion, unsigned long number) {
  if (!QueueUnlink(deletion.directory->fd, deletion.name, 0, number)) {
    return false;
  }
  deletion.in_kernel = true;
  ++deletion.directory->in_kernel;
  ++g_engine.files_in_kernel;
  return true;
}

// Queues the close of `removal.removed`; false, queuing nothing, when the
// ring cannot take it.
bool EnqueueClose(Operation& removal) {
  // Marked first: queuing may submit it at once.
  removal.closing = true;
  removal.finished = false;
  removal.submitted = false;
  if (QueueClose(
          removal.removed->fd,
          kRemovalTag | static_cast<unsigned>(&removal - g_engine.removals))) {
    return true;
  }
  removal.closing = false;
  removal.finished = true;
  return false;
}

// Waits for one outcome from the kernel; false when the ring broke.
bool WaitOnce() {
  if (HasUnsubmitted() && !SubmitQueued()) return false;
  if (WaitForOutcome() < 0) {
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
  while (!operation.finished && KernelQueueRunning() && WaitOnce()) {
  }
}

void FreeRemovalSlot(Operation& removal) {
  removal.submitted = false;
  --g_engine.removals_in_flight;
  g_engine.free_removals[g_engine.free_removal_count++] =
      static_cast<unsigned>(&removal - g_engine.removals);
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
  if (removal.error == 0 && KernelQueueTakesWork() && EnqueueClose(removal)) {
    return true;
  }
  CloseListing(removal.removed);
  removal.removed = nullptr;
  return false;
}

void FinishRemoval(Operation& removal) {
  if (removal.error != 0) ++g_engine.failed_removals;
  // Otherwise FinishClose lets the parent know.
  if (CloseRemoved(removal)) return;
  HANDLE parent = removal.directory;
  FreeRemovalSlot(removal);
  Release(parent, true);
}

unsigned TakeRemovalSlot() {
  // All free: the list may never have been filled.
  if (g_engine.free_removal_count == kRemovalSlots) {
    for (unsigned i = 0; i < kRemovalSlots; ++i) g_engine.free_removals[i] = i;
  }
  return g_engine.free_removals[--g_engine.free_removal_count];
}

// Hands the removal of the emptied directory `removal` to the program's
// workers if they pay here, timed there; false, handing nothing, otherwise.
bool HandRemovalToWorkers(const Operation& removal) {
  if (g_engine.free_removal_count == 0 || !WorkersHaveRoom() ||
      !ShouldHandToWorkers(Kind::kDirectory) ||
      StartWorkers(WorkersWanted()) < 2) {
    return false;
  }
  unsigned slot = TakeRemovalSlot();
  g_engine.removals[slot] = removal;
  ++g_engine.removals_in_flight;
  // Timed where it is made: a removal timed on the spot while the workers
  // run would count their turns at the processors as waiting.
  HandToWorkers(removal.directory->fd, g_engine.removals[slot].name,
                AT_REMOVEDIR, kRemovalTag | slot, true);
  return true;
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
      CanQueue() && g_engine.free_removal_count > 0) {
    unsigned slot = TakeRemovalSlot();
    g_engine.removals[slot] = removal;
    g_engine.removals[slot].removed = directory;
    ++g_engine.removals_in_flight;
    // Should the ring break meanwhile, the removal is finished either way.
    if (QueueUnlink(g_engine.removals[slot].directory->fd,
                    g_engine.removals[slot].name, AT_REMOVEDIR,
                    kRemovalTag | slot)) {
      return nullptr;
    }
    --g_engine.removals_in_flight;
    g_engine.free_removals[g_engine.free_removal_count++] = slot;
  }
  // Nothing uses its own descriptor any more.
  CloseListing(directory);
  if (!Interrupted() && HandRemovalToWorkers(removal)) return nullptr;
  // Once interrupted, nothing more is started, removals neither.
  if (g_engine.cancelled || Interrupted()) {
    removal.error = ECANCELED;
  } else {
    RemoveNow(removal);
  }
  if (removal.error != 0) ++g_engine.failed_removals;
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
  if (!KernelQueueRunning()) return;
  if (g_engine.held > 0) AskForOutcomes();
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
// does not. Where each request takes a millisecond the kernel's two in
// flight gain a little, but a server that answers in about the half
// millisecond that tells near from far would make a run fast or slow by
// the luck of its first deletions.
bool RunsBesideSomething(const FindListing* listing) {
  return !FileSystemIsServed() ||
         g_engine.files_in_kernel > listing->in_kernel ||
         g_engine.removals_in_flight > 0 || WalkHasMoreThan(listing);
}

}  // namespace

bool StartDeleteFileA(HANDLE listing, const char* name) {
  ProbeIfWanted();
  bool far = DeletionsAreFar();
  // The workers' deletions are not held back by the near limit: it spares
  // a single-threaded server, and they serve none.
  bool wide = far || (WorkersWanted() > 0 && JobsOut() > 0);
  if (g_engine.next - g_engine.oldest >= (wide ? kFileSlots : kNearFileSlots))
    return false;
  unsigned long number = g_engine.next++;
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
    ++g_engine.held;
    return true;
  }
  if (!queue && HandToWorkersIfTheyPay(deletion, number)) return true;
  if (!(queue && EnqueueFile(deletion, number))) DeleteNow(deletion);
  return true;
}

bool FinishDeleteFileA(bool wait, const char** name, bool* deleted,
                       bool* started) {
  ReapIfRunning();
  if (g_engine.oldest == g_engine.next) return false;
  Operation& deletion = FileSlot(g_engine.oldest);
  if (!deletion.finished) {
    if (!wait) return false;
    WaitFor(deletion);
  }
  ++g_engine.oldest;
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
      ++g_engine.failed_removals;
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
  if (g_engine.held > 0) ReapIfRunning();
}

bool WaitForRemovalA() {
  if (g_engine.removals_in_flight == 0) return false;
  if (JobsOut() > 0) {
    WaitForOldestJobs(1);
    TakeInPooled();
    return true;
  }
  WaitOnce();
  return true;
}

bool WaitForRunningA() {
  bool running = g_engine.removals_in_flight > 0;
  for (unsigned long n = g_engine.oldest; n != g_engine.next && !running; ++n) {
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

unsigned long FailedDirectoryRemovals() { return g_engine.failed_removals; }

void ResetDeleteQueue() {
  ResetKernelQueue();
  g_engine.held = 0;
  g_engine.files_in_kernel = 0;
  g_engine.cancelled = false;
}
