#ifndef KESTRIM_TESTS_KESTRIM_COMMAND_H_
#define KESTRIM_TESTS_KESTRIM_COMMAND_H_

// Runs the built program the two ways it can delete, for end-to-end tests.

#include <string>
#include <vector>

#include "tests/temp_tree.h"

// How deletions are carried out: queued through io_uring where each file
// deletion waits on the disk (made so here by slowing the program's own
// deletions), or where only removing a directory does; by the program's
// worker threads where deleting works the processor (on a tmpfs or ext4,
// io_uring refused); or all on the spot, on the walk's thread, as where
// io_uring is refused and no thread can be had. All must act and print
// exactly alike.
enum class Deletions { kQueued, kSynchronous, kQueuedDirectories, kWorkers };

// The built program, the two helpers that choose how it deletes, and the
// guard preloaded into every run, which fails it (status 97) on any call
// that resolves a path from the working directory or the root once the
// target is open.
struct Programs {
  std::string kestrim = KESTRIM_BINARY;
  std::string refuse_calls = REFUSE_CALLS;
  std::string slow_unlink = SLOW_UNLINK;
  std::string path_guard = PATH_GUARD;
  // A library preloaded after the guard, to change what the run meets; none
  // when empty.
  std::string preload;
};

// The status with which the guard ends a run.
constexpr int kPathGuardStatus = 97;

// The command line that runs the program with `args`, deleting as asked,
// behind `prefix`.
inline std::vector<std::string> KestrimCommand(
    Deletions deletions, const std::vector<std::string>& args,
    const std::vector<std::string>& prefix = {},
    const Programs& programs = Programs()) {
  std::vector<std::string> argv = prefix;
  std::string guard = "LD_PRELOAD=" + programs.path_guard;
  if (!programs.preload.empty()) guard += ":" + programs.preload;
  if (deletions == Deletions::kQueued) {
    argv.insert(argv.end(), {"env", guard + " " + programs.slow_unlink});
  } else if (deletions == Deletions::kQueuedDirectories) {
    argv.insert(argv.end(), {"env", "KESTRIM_TEST_SLOW=directories",
                             guard + " " + programs.slow_unlink});
  } else if (deletions == Deletions::kWorkers) {
    argv.insert(argv.end(), {"env", guard, programs.refuse_calls,
                             "io_uring_setup=ENOSYS", "--"});
  } else {
    // clone3 refused, not missing, so that the C library does not fall back
    // to clone for a thread; the leak checker's own clone still works.
    argv.insert(argv.end(), {"env", guard, programs.refuse_calls,
                             "io_uring_setup=ENOSYS", "clone3=EPERM", "--"});
  }
  argv.push_back(programs.kestrim);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Copies of the programs in `folder`, for a user who cannot reach the build
// (a clone in a 0700 home directory or in mktemp -d).
inline Programs CopiesIn(const std::string& folder) {
  Programs copies;
  copies.kestrim = CopyInto(copies.kestrim, folder);
  copies.refuse_calls = CopyInto(copies.refuse_calls, folder);
  copies.slow_unlink = CopyInto(copies.slow_unlink, folder);
  copies.path_guard = CopyInto(copies.path_guard, folder);
  return copies;
}

// Runs the program with `args` and `input`, deleting as asked.
inline RunResult RunKestrim(Deletions deletions,
                            const std::vector<std::string>& args,
                            const char* input,
                            const std::vector<std::string>& prefix = {},
                            const Programs& programs = Programs()) {
  return RunProgram(KestrimCommand(deletions, args, prefix, programs), input);
}

#endif  // KESTRIM_TESTS_KESTRIM_COMMAND_H_
