#include "platform/deletion_policy.h"

#include <ctime>

#include "platform/process.h"
#include "platform/system_calls.h"

namespace {

// Deleting an empty file, or removing an empty directory, takes some 10
// microseconds. Below this nothing can be won by queuing, and the thread's
// processor clock, a system call, is not read.
constexpr long kSlowNanoseconds = 50000;
// Waiting this long per deletion, on average, pays for a kernel worker: a
// FUSE file system served on the same machine waits about a third of a
// deletion's time, and queuing halves it, while the local file systems that
// only work the processor wait less than a microsecond.
constexpr long kWorthQueuing = 15000;
// One stall (a journal commit, say) must not decide alone.
constexpr long kLongestSample = 4 * kSlowNanoseconds;
// While deletions are slow, one in this many on the spot also has its
// processor time measured.
constexpr unsigned long kLookEvery = 8;
// Deletions queued between two probes, at first. A probe costs what it
// takes the deletions in flight to finish, a pipeline's worth; each probe
// that finds deleting waiting far beyond doubt doubles the interval, up to
// the longest.
constexpr unsigned long kFirstProbeEvery = 2048;
constexpr unsigned long kLongestProbeEvery = 65536;
constexpr long kBeyondDoubt = 4 * kWorthQueuing;
// Deletions of each kind timed on the spot, alone, in a probe; the first
// deletions of a run are one.
constexpr int kProbeLength = 8;
// While files are queued, one in this many is still deleted on the spot.
// Where one thread serves the file system (many FUSE file systems), the
// queue would otherwise stay full and the walk's own calls wait behind it.
// Through one that serves many requests at once, far away, a deletion on
// the spot, three round trips, costs the walk more than the full queue
// does, so none is made while the last probe found them slower than this
// on average.
constexpr unsigned long kSpotEvery = 32;
constexpr long kLongestSpotDeletion = 500000;

// What deleting on the spot has been found to cost.
struct Estimate {
  long wall;           // moving average of how long a deletion takes
  long waiting;        // and of how much of that the thread spent waiting
  unsigned long spot;  // deletions timed, to choose which to look into
  int probe_left;      // deletions still to time in the probe
  long probe_wall;     // what the probe's deletions took, in all
  long probe_waiting;
  long probe_whole;  // and, not capped, in all
  long whole;        // how long a deletion took as the last probe found
};

// The first deletions of a run are a probe: they tell what deleting costs
// here.
Estimate g_estimates[2] = {{0, 0, 0, kProbeLength, 0, 0, 0, 0},
                           {0, 0, 0, kProbeLength, 0, 0, 0, 0}};
unsigned long g_queued_since_probe = 0;
unsigned long g_files_waiting = 0;  // file decisions while files wait
unsigned long g_probe_every = kFirstProbeEvery;
bool g_served = false;
unsigned g_workers = 0;
// Deletions handed to the workers since the last probe. A probe waits for
// every one out to end, and the workers idle meanwhile, so it comes seldom
// among them: a file system whose deletions start waiting (a disk that
// discards, under data) is found within this many.
unsigned long g_pooled_since_probe = 0;
constexpr unsigned long kPooledProbeEvery = 16384;

Estimate& At(Kind kind) { return g_estimates[kind == Kind::kFile ? 0 : 1]; }

long Read(clockid_t clock) {
  struct timespec now;
  g_system_calls.clock_gettime(clock, &now);
  return now.tv_sec * 1000000000L + now.tv_nsec;
}

long Capped(long sample) {
  if (sample < 0) return 0;
  return sample < kLongestSample ? sample : kLongestSample;
}

void Average(long* average, long sample) {
  *average += (sample - *average) / 8;
}

bool Waits(const Estimate& estimate) {
  return estimate.wall > kSlowNanoseconds && estimate.waiting > kWorthQueuing;
}

void Probe(Estimate* estimate) {
  estimate->probe_left = kProbeLength;
  estimate->probe_wall = 0;
  estimate->probe_waiting = 0;
  estimate->probe_whole = 0;
}

}  // namespace

bool ShouldQueue(Kind kind, bool after_removal) {
  const Estimate& files = At(Kind::kFile);
  const Estimate& estimate = At(kind);
  // A directory is removed by the kernel while files wait, as removing it
  // then waits too, or while removing directories waits by itself; but not
  // in a chain of nested directories, each of which waits for the one
  // inside, where a round trip apiece only adds to it.
  bool queue = files.probe_left == 0 && Waits(files);
  if (kind == Kind::kFile && queue && files.whole < kLongestSpotDeletion) {
    queue = ++g_files_waiting % kSpotEvery != 0;
  } else if (kind == Kind::kDirectory && !queue) {
    queue = estimate.probe_left == 0 && !after_removal && Waits(estimate);
  }
  if (queue) ++g_queued_since_probe;
  return queue;
}

bool DeletionsAreFar() { return At(Kind::kFile).whole >= kLongestSpotDeletion; }

bool WantsProbe() {
  return g_queued_since_probe >= g_probe_every ||
         g_pooled_since_probe >= kPooledProbeEvery;
}

void StartProbe() {
  g_queued_since_probe = 0;
  g_pooled_since_probe = 0;
  Probe(&At(Kind::kFile));
  Probe(&At(Kind::kDirectory));
}

SpotTimer StartTiming(Kind kind) {
  Estimate& estimate = At(kind);
  SpotTimer timer = {Read(CLOCK_MONOTONIC), -1};
  if (estimate.probe_left > 0 ||
      (estimate.wall > kSlowNanoseconds && ++estimate.spot % kLookEvery == 0)) {
    timer.cpu = Read(CLOCK_THREAD_CPUTIME_ID);
  }
  return timer;
}

void FinishTiming(Kind kind, const SpotTimer& timer) {
  long wall = Read(CLOCK_MONOTONIC) - timer.wall;
  if (timer.cpu < 0) {
    Average(&At(kind).wall, Capped(wall));
    return;
  }
  NoteTiming(kind, wall, wall - (Read(CLOCK_THREAD_CPUTIME_ID) - timer.cpu));
}

void NoteTiming(Kind kind, long wall, long waiting) {
  Estimate& estimate = At(kind);
  waiting = Capped(waiting);
  if (estimate.probe_left == 0) {
    Average(&estimate.wall, Capped(wall));
    Average(&estimate.waiting, waiting);
    return;
  }
  // A probe's deletions replace what was measured while work ran.
  estimate.probe_wall += Capped(wall);
  estimate.probe_waiting += waiting;
  estimate.probe_whole += wall;
  if (--estimate.probe_left == 0) {
    estimate.wall = estimate.probe_wall / kProbeLength;
    estimate.waiting = estimate.probe_waiting / kProbeLength;
    estimate.whole = estimate.probe_whole / kProbeLength;
    if (estimate.waiting <= kBeyondDoubt) {
      g_probe_every = kFirstProbeEvery;
    } else if (g_probe_every < kLongestProbeEvery) {
      g_probe_every *= 2;
    }
  }
}

unsigned WorkersFor(long type, int processors) {
  // tmpfs and ext4: there deleting works the processor, and workers in
  // directories of their own share nothing but the processors. On xfs and
  // btrfs the workers block one another inside the file system, and lose
  // to one thread. Served file systems are left to the kernel's queue, as
  // is deleting that waits (see ShouldHandToWorkers). One processor leaves
  // nothing to gain and the hand-offs to pay. DESIGN has the measurements.
  constexpr long kGaining[] = {0x01021994, 0xEF53};
  bool gains = false;
  for (long gaining : kGaining) gains |= type == gaining;
  if (!gains || processors < 2) return 0;
  return static_cast<unsigned>(processors);
}

unsigned WorkersWanted() { return g_workers; }

bool ShouldHandToWorkers(Kind kind) {
  const Estimate& files = At(Kind::kFile);
  const Estimate& estimate = At(kind);
  if (g_workers == 0 || files.probe_left > 0 || Waits(files)) return false;
  if (kind == Kind::kDirectory && estimate.probe_left == 0 && Waits(estimate)) {
    return false;
  }
  // Counted, so that probes go on finding whether deleting waits now.
  ++g_pooled_since_probe;
  return true;
}

void SetFileSystemType(long type) {
  // FUSE, NFS, SMB (both magics), 9P and Ceph.
  constexpr long kServed[] = {0x65735546, 0x6969,     0xFF534D42,
                              0xFE534D42, 0x01021997, 0x00C36400};
  g_served = false;
  for (long served : kServed) g_served |= type == served;
  g_workers = WorkersFor(type, AllowedProcessors());
}

bool FileSystemIsServed() { return g_served; }

void ResetDeletionPolicy() {
  g_estimates[0] = Estimate{};
  g_estimates[1] = Estimate{};
  g_probe_every = kFirstProbeEvery;
  g_files_waiting = 0;
  g_workers = 0;
  StartProbe();
}
