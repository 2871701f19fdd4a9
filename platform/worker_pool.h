#ifndef KESTRIM_PLATFORM_WORKER_POOL_H_
#define KESTRIM_PLATFORM_WORKER_POOL_H_

// Deletions made by threads of the program's own, beside the walk, where a
// deletion is work for the processor rather than a wait: the walk lists
// and hands out names, and the workers make the unlinkat calls, one thread
// a processor. Outcomes come back in the order the jobs were handed out,
// whichever worker made them, so that what is reported is what deleting
// one entry at a time would report. A worker blocks every signal, checks
// for an interrupt before each call, and once the run is interrupted takes
// on no job: each ends after at most the call it has in flight, and what it
// had not started is reported as never started.

// Jobs out at once, handed out and not yet taken back, at most.
constexpr unsigned long kMaxJobs = 2048;

// Has `count` workers running, starting those missing; the number running,
// which is fewer only where threads cannot be had, and once one could not,
// none is tried again.
unsigned StartWorkers(unsigned count);

// True while fewer than kMaxJobs jobs are out.
bool WorkersHaveRoom();

// Hands the workers unlinkat(`directory`, `name`, `flags`), with `owner`
// to tell its outcome by, timed if `timed`; `directory` and `name` must
// stay as they are until the job is taken back.
void HandToWorkers(int directory, const char* name, int flags,
                   unsigned long owner, bool timed);

// What a timed job took on the thread that did it, in nanoseconds: in all,
// and off the processor; `timed` false when it was not timed.
struct JobTiming {
  bool timed;
  long wall;
  long waiting;
};

// Takes back the oldest job out once it has ended: its owner, its error (0
// when the entry is gone, whoever removed it), whether it was never
// started (the run was interrupted) and what it took. False when it has
// not ended, or none is out.
bool TakeEndedJob(unsigned long* owner, int* error, bool* dropped,
                  JobTiming* timing);

// Jobs out.
unsigned long JobsOut();

// Waits until the oldest `count` jobs out (all, if fewer are) have ended,
// meanwhile doing on this thread jobs no worker has taken on; false when
// none is out. Waiting for many at once, where the caller can take them
// all back, spares a sleep and a wake-up for each.
bool WaitForOldestJobs(unsigned long count);

// Ends every job that no worker has taken on as never started.
void DropJobsNotStarted();

#endif  // KESTRIM_PLATFORM_WORKER_POOL_H_
