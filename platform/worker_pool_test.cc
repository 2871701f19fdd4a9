// Deletions made by the worker threads: what the walk prints, and what it
// leaves, must be what the walk's own thread alone prints and leaves.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/system_calls.h"
#include "removal/walk_testing.h"
#include "tests/temp_tree.h"

namespace {

long g_walk_thread;
std::atomic<int> g_off_thread{0};

// Fails the deletion of every file whose name ends in 7, leaving it, and
// counts deletions made on other threads than the walk's.
int FailingUnlinkat(int dir, const char* name, int flags) {
  if (::syscall(SYS_gettid) != g_walk_thread) {
    g_off_thread.fetch_add(1, std::memory_order_relaxed);
  }
  std::size_t length = std::strlen(name);
  if (flags == 0 && length > 0 && name[length - 1] == '7') {
    errno = EACCES;
    return -1;
  }
  return kRealSystemCalls.unlinkat(dir, name, flags);
}

int RefuseRing(unsigned, struct io_uring*, unsigned) { return -ENOSYS; }

void MakeDirectories(const std::string& root) {
  std::vector<std::string> tree = {"T/"};
  for (int f = 0; f < 30; ++f) tree.push_back("T/top" + std::to_string(f));
  for (int d = 0; d < 6; ++d) {
    std::string dir = "T/d" + std::to_string(d);
    tree.push_back(dir + "/");
    for (int f = 0; f < 300; ++f) {
      tree.push_back(dir + "/f" + std::to_string(f));
    }
  }
  MakeTree(root, tree);
}

struct Outcome {
  Walked walked;
  int off_thread;
  std::string left;
};

Outcome WalkOnce(const std::string& root) {
  MakeDirectories(root);
  ResetDeletionRing();
  g_system_calls.ring_init = RefuseRing;
  g_system_calls.unlinkat = FailingUnlinkat;
  g_off_thread = 0;
  Outcome run;
  run.walked = Walk(root + "/T");
  run.off_thread = g_off_thread.load();
  g_system_calls = kRealSystemCalls;
  run.left = ListTree(root + "/T");
  Shell("rm -rf '" + root + "/T'");
  return run;
}

TEST(Workers, PrintAndLeaveWhatTheWalksThreadAloneWould) {
  TmpfsDir dir;
  if (dir.path().empty()) GTEST_SKIP() << "no tmpfs to be had here";
  if (AllowedProcessors() < 2) GTEST_SKIP() << "runs on one processor";
  g_walk_thread = ::syscall(SYS_gettid);
  Outcome workers = WalkOnce(dir.path());

  // One processor allowed: no worker pays, and the walk deletes alone.
  cpu_set_t all;
  ASSERT_EQ(0, ::sched_getaffinity(0, sizeof all, &all));
  cpu_set_t one;
  CPU_ZERO(&one);
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(0, ::sched_setaffinity(0, sizeof one, &one));
  Outcome alone = WalkOnce(dir.path());
  ASSERT_EQ(0, ::sched_setaffinity(0, sizeof all, &all));
  ResetDeletionRing();

  // The walk's thread helps while it waits, so how many is not fixed.
  EXPECT_GT(workers.off_thread, 0) << "the workers deleted nothing";
  EXPECT_EQ(0, alone.off_thread);
  EXPECT_EQ(alone.walked.out, workers.walked.out);
  EXPECT_FALSE(workers.walked.ok);
  EXPECT_EQ(alone.left, workers.left);
  // 3 of each 30 top files, 30 of each directory's 300, and the directories
  // that hold them.
  std::size_t failed = 0;
  for (std::size_t at = 0;
       (at = workers.walked.out.find("7 - Failed!\n", at)) != std::string::npos;
       ++at) {
    ++failed;
  }
  EXPECT_EQ(3u + 6 * 30, failed);
  EXPECT_NE(std::string::npos, workers.left.find("d5/f297\n"));
  EXPECT_EQ(std::string::npos, workers.left.find("d5/f296\n"));
}

}  // namespace
