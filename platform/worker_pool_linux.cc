#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "platform/hand_off_ring.h"
#include "platform/process.h"
#include "platform/system_calls.h"
#include "platform/worker_pool.h"

namespace {

// Workers at most, whatever the processors: each deletes in directories of
// its own, and few trees have more than a few directories' deletions out
// at once.
constexpr unsigned kMaxWorkers = 4;
// Jobs a worker takes on at once, to touch the counters the walk touches
// less often.
constexpr unsigned long kBatch = 8;
// Jobs waiting before a sleeping worker is woken: each wake-up is a system
// call on the walk's thread, which one job does not pay for. The walk wakes
// them anyway before it waits.
constexpr unsigned long kWakeAfter = 8;
// Tries, a pause apart, before a thread that found nothing to do sleeps:
// the next job, or the end of the one awaited, is usually a few
// microseconds away, and a sleep and a wake-up cost more.
constexpr int kSpins = 64;
// No job is awaited.
constexpr unsigned long kNone = ~0UL;

enum JobState : unsigned char { kOut, kDone, kDropped };

struct Job {
  int directory;
  int flags;
  const char* name;
  unsigned long owner;
  unsigned lane;  // the lane it was queued in
  bool timed;
  JobTiming timing;  // written before `state` leaves kOut
  int error;         // likewise
  std::atomic<unsigned char> state;
};

// One worker's queue. Deletions inside one directory take turns at its
// lock, so that two threads deleting in the same directory take as long as
// one; each directory's jobs therefore go to one worker, and a worker's
// jobs come from directories of its own.
struct Lane {
  HandOffRing ring;
  unsigned long numbers[kMaxJobs];  // the jobs queued, by number
  int directory = -1;               // the directory of the last job queued here
  // Jobs of this lane ended so far.
  std::atomic<unsigned long> ended{0};
  std::atomic<bool> sleeping{false};
  std::atomic<std::uint32_t> work_signal{0};  // bumped to wake the worker
};

// The pool's state: the jobs, the workers' lanes, and what the walk's
// thread sleeps on while it waits for job `awaited` to end.
struct Pool {
  Job jobs[kMaxJobs];
  Lane lanes[kMaxWorkers];
  unsigned long published = 0;  // jobs handed out; the walk's thread only
  unsigned long taken = 0;      // jobs taken back; the walk's thread only
  unsigned running = 0;         // workers started; the walk's thread only
  // A thread could not be had (a process or pids limit, a filter): none is
  // asked for again, as each try is a system call that fails the same way.
  bool refused = false;
  std::atomic<std::uint32_t> ended_signal{0};
  std::atomic<unsigned long> awaited{kNone};
};

Pool g_pool;

Job& JobAt(unsigned long number) { return g_pool.jobs[number % kMaxJobs]; }

// The futex word inside `word`, an atomic of the same size and layout.
std::uint32_t* Word(std::atomic<std::uint32_t>* word) {
  static_assert(sizeof *word == sizeof(std::uint32_t), "a futex is 32 bits");
  return reinterpret_cast<std::uint32_t*>(word);
}

// Sleeps while `*word` still holds `seen`; a wake-up, a change or a signal
// ends it, and the caller looks again.
void Sleep(std::atomic<std::uint32_t>* word, std::uint32_t seen) {
  ::syscall(SYS_futex, Word(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr,
            0);
}

void Wake(std::atomic<std::uint32_t>* word) {
  word->fetch_add(1, std::memory_order_seq_cst);
  ::syscall(SYS_futex, Word(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void End(Job& job, unsigned long number, int error, JobState state) {
  job.error = error;
  // Sequentially consistent, as the walk's thread says what it awaits
  // before it looks: one of the two sees the other.
  job.state.store(state, std::memory_order_seq_cst);
  if (g_pool.awaited.load(std::memory_order_seq_cst) == number) {
    Wake(&g_pool.ended_signal);
  }
}

long Now(clockid_t clock) {
  struct timespec now;
  ::clock_gettime(clock, &now);
  return now.tv_sec * 1000000000L + now.tv_nsec;
}

// Carries out job `number`, unless the run is interrupted.
void Do(unsigned long number) {
  Job& job = JobAt(number);
  if (Interrupted()) {
    End(job, number, ECANCELED, kDropped);
    return;
  }
  long wall = job.timed ? Now(CLOCK_MONOTONIC) : 0;
  long cpu = job.timed ? Now(CLOCK_THREAD_CPUTIME_ID) : 0;
  int result = g_system_calls.unlinkat(job.directory, job.name, job.flags);
  int error = errno;
  if (job.timed) {
    job.timing.wall = Now(CLOCK_MONOTONIC) - wall;
    job.timing.waiting = job.timing.wall - (Now(CLOCK_THREAD_CPUTIME_ID) - cpu);
  }
  errno = error;
  // Someone else removing the entry first leaves what was asked for.
  End(job, number, result == 0 || errno == ENOENT ? 0 : errno, kDone);
}

void WaitForWork(Lane& lane) {
  for (int i = 0; i < kSpins; ++i) {
    if (HasUnclaimed(lane.ring)) return;
    Pause();
  }
  lane.sleeping.store(true, std::memory_order_seq_cst);
  std::uint32_t seen = lane.work_signal.load(std::memory_order_seq_cst);
  // Otherwise the walk, having queued a job after the look above, sees it
  // sleeping and wakes it.
  if (!HasUnclaimed(lane.ring)) {
    Sleep(&lane.work_signal, seen);
  } else {
    lane.sleeping.store(false, std::memory_order_seq_cst);
  }
}

void* Work(void* lane_pointer) {
  Lane& lane = *static_cast<Lane*>(lane_pointer);
  for (;;) {
    unsigned long first = 0;
    unsigned long count = Claim(lane.ring, kBatch, &first);
    if (count == 0) {
      WaitForWork(lane);
      continue;
    }
    for (unsigned long n = first; n != first + count; ++n) {
      Do(lane.numbers[n % kMaxJobs]);
      lane.ended.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return nullptr;
}

// Wakes the worker of `lane` if it sleeps, once: the waker says it is
// awake, since until it runs it cannot, and every job queued meanwhile
// would otherwise wake it again, a system call each.
void WakeWorker(Lane& lane) {
  if (lane.sleeping.load(std::memory_order_seq_cst) &&
      lane.sleeping.exchange(false, std::memory_order_seq_cst)) {
    Wake(&lane.work_signal);
  }
}

void WakeWorkers() {
  for (unsigned i = 0; i < g_pool.running; ++i) {
    if (HasUnclaimed(g_pool.lanes[i].ring)) WakeWorker(g_pool.lanes[i]);
  }
}

unsigned long Unfinished(const Lane& lane) {
  return lane.ring.published.load(std::memory_order_relaxed) -
         lane.ended.load(std::memory_order_relaxed);
}

// The lane for a job in `directory`: the one its directory's last job went
// to, or else the one with the fewest jobs unfinished.
Lane& LaneFor(int directory) {
  Lane* chosen = &g_pool.lanes[0];
  for (unsigned i = 0; i < g_pool.running; ++i) {
    Lane& lane = g_pool.lanes[i];
    if (lane.directory == directory) return lane;
    if (Unfinished(lane) < Unfinished(*chosen)) chosen = &lane;
  }
  return *chosen;
}

bool HasEnded(const Job& job) {
  return job.state.load(std::memory_order_acquire) != kOut;
}

// Sleeps until job `number` has ended, after a short look first.
void SleepUntilEnded(unsigned long number) {
  const Job& job = JobAt(number);
  for (int i = 0; i < kSpins; ++i) {
    if (HasEnded(job)) return;
    Pause();
  }
  g_pool.awaited.store(number, std::memory_order_seq_cst);
  std::uint32_t seen = g_pool.ended_signal.load(std::memory_order_seq_cst);
  if (job.state.load(std::memory_order_seq_cst) == kOut) {
    Sleep(&g_pool.ended_signal, seen);
  }
  g_pool.awaited.store(kNone, std::memory_order_seq_cst);
}

// Does on this thread the next job of `lane` that its worker has not taken
// on; false when there is none.
bool Help(Lane& lane) {
  unsigned long first = 0;
  if (Claim(lane.ring, 1, &first) == 0) return false;
  Do(lane.numbers[first % kMaxJobs]);
  lane.ended.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Waits until job `number`, which is out, has ended. Jobs queued before it
// in its lane that its worker has not taken on are done here meanwhile:
// where other work keeps the processors busy, the worker may wait long for
// its turn, and this thread is idle.
void WaitForJob(unsigned long number) {
  WakeWorkers();
  Lane& lane = g_pool.lanes[JobAt(number).lane];
  while (!HasEnded(JobAt(number))) {
    if (!Help(lane)) SleepUntilEnded(number);
  }
}

}  // namespace

unsigned StartWorkers(unsigned count) {
  if (count > kMaxWorkers) count = kMaxWorkers;
  if (g_pool.running >= count || g_pool.refused) return g_pool.running;
  // Every signal is the walk's to take; a worker that took one would only
  // have its call interrupted.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  while (g_pool.running < count) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Work, &g_pool.lanes[g_pool.running]) !=
        0) {
      g_pool.refused = true;
      break;
    }
    pthread_detach(thread);
    ++g_pool.running;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return g_pool.running;
}

bool WorkersHaveRoom() { return JobsOut() < kMaxJobs; }

void HandToWorkers(int directory, const char* name, int flags,
                   unsigned long owner, bool timed) {
  unsigned long number = g_pool.published++;
  Job& job = JobAt(number);
  job.directory = directory;
  job.flags = flags;
  job.name = name;
  job.owner = owner;
  job.timed = timed;
  job.timing = {timed, 0, 0};
  job.error = 0;
  job.state.store(kOut, std::memory_order_relaxed);
  Lane& lane = LaneFor(directory);
  lane.directory = directory;
  job.lane = static_cast<unsigned>(&lane - g_pool.lanes);
  unsigned long position = lane.ring.published.load(std::memory_order_relaxed);
  lane.numbers[position % kMaxJobs] = number;
  Publish(lane.ring, position);
  if (position + 1 - lane.ring.claimed.load(std::memory_order_relaxed) >=
      kWakeAfter) {
    WakeWorker(lane);
  }
}

bool TakeEndedJob(unsigned long* owner, int* error, bool* dropped,
                  JobTiming* timing) {
  if (JobsOut() == 0) return false;
  const Job& job = JobAt(g_pool.taken);
  unsigned char state = job.state.load(std::memory_order_acquire);
  if (state == kOut) return false;
  *owner = job.owner;
  *error = job.error;
  *dropped = state == kDropped;
  *timing = job.timing;
  if (state == kDropped) timing->timed = false;
  ++g_pool.taken;
  return true;
}

unsigned long JobsOut() { return g_pool.published - g_pool.taken; }

bool WaitForOldestJobs(unsigned long count) {
  unsigned long out = JobsOut();
  if (out == 0) return false;
  if (count > out) count = out;
  if (count > 1) WaitForJob(g_pool.taken + count - 1);
  WaitForJob(g_pool.taken);
  return true;
}

void DropJobsNotStarted() {
  for (unsigned i = 0; i < g_pool.running; ++i) {
    Lane& lane = g_pool.lanes[i];
    unsigned long first = 0;
    unsigned long count = Claim(lane.ring, kMaxJobs, &first);
    for (unsigned long n = first; n != first + count; ++n) {
      unsigned long number = lane.numbers[n % kMaxJobs];
      End(JobAt(number), number, ECANCELED, kDropped);
      lane.ended.fetch_add(1, std::memory_order_relaxed);
    }
  }
}
