#ifndef KESTRIM_TESTS_TEST_CLOCK_H_
#define KESTRIM_TESTS_TEST_CLOCK_H_

// Clocks for the system-call table that make every deletion or removal on
// the spot seem slow and waiting, as on a disk that discards freed blocks
// as it goes; slow and working, as on a file system that spends processor
// time; or fast, as for an empty file, so that the file layer's choices are
// certain.

#include <time.h>

#include "platform/system_calls.h"

// Each reading of a clock is a fixed step after that clock's last: for the
// thread's processor time, `kCpuStep`; for any other, `kWallStep`.
template <long kWallStep, long kCpuStep>
int SteppingClock(clockid_t clock, struct timespec* now) {
  static long wall = 0;
  static long cpu = 0;
  bool processor = clock == CLOCK_THREAD_CPUTIME_ID;
  long& nanoseconds = processor ? cpu : wall;
  nanoseconds += processor ? kCpuStep : kWallStep;
  now->tv_sec = nanoseconds / 1000000000L;
  now->tv_nsec = nanoseconds % 1000000000L;
  return 0;
}

// 200 microseconds a deletion, nearly all of it waiting.
constexpr auto SlowClock = SteppingClock<200000, 1000>;
// 200 microseconds a deletion, all of it processor time.
constexpr auto BusyClock = SteppingClock<200000, 200000>;
// A microsecond a deletion.
constexpr auto FastClock = SteppingClock<1000, 1000>;

#endif  // KESTRIM_TESTS_TEST_CLOCK_H_
