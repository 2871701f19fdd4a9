#ifndef KESTRIM_TESTS_TEST_CLOCK_H_
#define KESTRIM_TESTS_TEST_CLOCK_H_

// Clocks for the system-call table that make every deletion or removal on
// the spot seem slow, as on a disk that discards freed blocks as it goes,
// slow but busy, or fast, as for an empty file, so that the file layer's
// choices are certain.

#include <time.h>

#include "platform/system_calls.h"

template <long kStepNanoseconds>
int SteppingClock(clockid_t, struct timespec* now) {
  static long nanoseconds = 0;
  nanoseconds += kStepNanoseconds;
  now->tv_sec = nanoseconds / 1000000000L;
  now->tv_nsec = nanoseconds % 1000000000L;
  return 0;
}

// Each reading is 200 microseconds after the last.
constexpr auto SlowClock = SteppingClock<200000>;
// Each reading is 1 microsecond after the last.
constexpr auto FastClock = SteppingClock<1000>;

// Each reading of a clock is 200 microseconds after that clock's last, the
// thread's processor time keeping pace with the time of day: deletions
// that take long but are all work, as of large files on a tmpfs.
inline int BusyClock(clockid_t clock, struct timespec* now) {
  static long wall = 0;
  static long work = 0;
  long& nanoseconds = clock == CLOCK_THREAD_CPUTIME_ID ? work : wall;
  nanoseconds += 200000;
  now->tv_sec = nanoseconds / 1000000000L;
  now->tv_nsec = nanoseconds % 1000000000L;
  return 0;
}

#endif  // KESTRIM_TESTS_TEST_CLOCK_H_
