// Queued deletion: when it is used, what happens when the ring is refused or
// breaks, and that the walk prints the same either way.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/system_calls.h"
#include "removal/walk_testing.h"
#include "tests/temp_tree.h"
#include "tests/test_clock.h"

namespace {

// Counted on whichever thread deletes: the workers make file deletions too.
std::atomic<int> g_file_unlinks{0};
std::atomic<int> g_removals{0};
int CountingUnlinkat(int dir, const char* name, int flags) {
  if (flags == 0) ++g_file_unlinks;
  if (flags == AT_REMOVEDIR) ++g_removals;
  return kRealSystemCalls.unlinkat(dir, name, flags);
}

int g_closes;
int CountingClose(int fd) {
  ++g_closes;
  return kRealSystemCalls.close(fd);
}

int RefuseRing(unsigned, struct io_uring*, unsigned) { return -ENOSYS; }

int g_submits;
int BreakSecondSubmit(struct io_uring* ring) {
  if (++g_submits == 2) return -EBADF;
  return kRealSystemCalls.ring_submit(ring);
}

// A kernel that answers every submission with "busy"; after many tries it
// breaks, so that a caller that never gives up still ends.
int g_busy_submits;
int AlwaysBusy(struct io_uring*) {
  return ++g_busy_submits < 1000 ? -EAGAIN : -EBADF;
}

// A kernel, or a filter, that fails every submission and every wait with
// EINTR.
int g_interrupted_calls;
int InterruptSubmit(struct io_uring*) {
  ++g_interrupted_calls;
  return -EINTR;
}
int InterruptWait(struct io_uring*, struct io_uring_cqe**) {
  ++g_interrupted_calls;
  return -EINTR;
}

// A ring whose outcomes can no longer be waited for: what it was handed may
// still be carried out, or not.
int CannotWait(struct io_uring*, struct io_uring_cqe**) { return -EBADF; }

struct Outcome {
  bool ok;
  std::string out;
  std::string left;
  int file_unlinks;  // made by the program itself, not queued
  int removals;      // likewise
  int closes;        // of directories, likewise
  int descriptors_left_open;
};

enum class Ring {
  kUsed,
  kRefused,
  kBreaks,
  kUsedFast,
  kUsedWorking,
  kBusy,
  kInterrupted,
  kCannotWait
};

// Empties a tree with 200 files in T, 10 in T/small and 100 in T/big, on a
// tmpfs, so that every tree made lists alike; empty `out` and `left` when
// no tmpfs can be had.
Outcome EmptyTree(Ring ring) {
  TmpfsDir dir;
  if (dir.path().empty()) return {};
  std::vector<std::string> tree = {"T/", "T/small/", "T/big/"};
  for (int i = 0; i < 200; ++i) tree.push_back("T/f" + std::to_string(i));
  for (int i = 0; i < 10; ++i) tree.push_back("T/small/s" + std::to_string(i));
  for (int i = 0; i < 100; ++i) tree.push_back("T/big/b" + std::to_string(i));
  MakeTree(dir.path(), tree);
  g_file_unlinks = 0;
  g_removals = 0;
  g_closes = 0;
  g_submits = 0;
  g_busy_submits = 0;
  g_interrupted_calls = 0;
  g_system_calls.unlinkat = CountingUnlinkat;
  g_system_calls.close = CountingClose;
  g_system_calls.clock_gettime = ring == Ring::kUsedFast      ? FastClock
                                 : ring == Ring::kUsedWorking ? BusyClock
                                                              : SlowClock;
  if (ring == Ring::kRefused) g_system_calls.ring_init = RefuseRing;
  if (ring == Ring::kBreaks) g_system_calls.ring_submit = BreakSecondSubmit;
  if (ring == Ring::kBusy) g_system_calls.ring_submit = AlwaysBusy;
  if (ring == Ring::kCannotWait) g_system_calls.ring_wait = CannotWait;
  if (ring == Ring::kInterrupted) {
    g_system_calls.ring_submit = InterruptSubmit;
    g_system_calls.ring_wait = InterruptWait;
  }
  int descriptors = OpenDescriptors();
  ResetDeletionRing();
  Walked walked = Walk(dir / "T");
  Outcome outcome{walked.ok, walked.out, "", 0, 0, 0, 0};
  g_system_calls = kRealSystemCalls;
  ResetDeletionRing();
  outcome.descriptors_left_open = OpenDescriptors() - descriptors;
  outcome.closes = g_closes;
  outcome.left = ListTree(dir / "T");
  outcome.file_unlinks = g_file_unlinks;
  outcome.removals = g_removals;
  // Paths differ between trees; the names and their order must not.
  for (std::string::size_type at;
       (at = outcome.out.find(dir.path())) != std::string::npos;) {
    outcome.out.replace(at, dir.path().size(), "$");
  }
  return outcome;
}

TEST(DeleteQueue, QueuesDeletionsAndPrintsAsIfItDidNot) {
  if (TmpfsDir().path().empty()) GTEST_SKIP() << "no tmpfs to be had here";
  Outcome refused = EmptyTree(Ring::kRefused);
  EXPECT_TRUE(refused.ok);
  EXPECT_EQ(310, refused.file_unlinks);
  EXPECT_EQ("", refused.left);
  EXPECT_EQ(0, refused.descriptors_left_open);

  // Where deletions wait, only the first few, which tell, and one in 32
  // after them are done on the spot.
  Outcome used = EmptyTree(Ring::kUsed);
  EXPECT_TRUE(used.ok);
  EXPECT_EQ("", used.left);
  EXPECT_EQ(refused.out, used.out);
  EXPECT_LE(used.file_unlinks, 8 + 10);
  // The two subdirectories' own descriptors were closed by the kernel after
  // their removals, and none is left open.
  EXPECT_EQ(refused.closes - 2, used.closes);
  EXPECT_EQ(0, used.descriptors_left_open);

  // Where deleting is slow but works the processor, and where it is fast,
  // files and directories go on the spot.
  for (Ring ring : {Ring::kUsedWorking, Ring::kUsedFast}) {
    const char* name = ring == Ring::kUsedFast ? "fast" : "working";
    Outcome spot = EmptyTree(ring);
    EXPECT_TRUE(spot.ok) << name;
    EXPECT_EQ("", spot.left) << name;
    EXPECT_EQ(refused.out, spot.out) << name;
    EXPECT_EQ(310, spot.file_unlinks) << name;
    EXPECT_EQ(2, spot.removals) << name;
    EXPECT_EQ(refused.closes, spot.closes) << name;
    EXPECT_EQ(0, spot.descriptors_left_open) << name;
  }

  Outcome breaks = EmptyTree(Ring::kBreaks);
  EXPECT_TRUE(breaks.ok);
  EXPECT_EQ("", breaks.left);
  EXPECT_EQ(refused.out, breaks.out);
  EXPECT_GT(breaks.file_unlinks, used.file_unlinks);
  EXPECT_EQ(0, breaks.descriptors_left_open);

  // A ring that is always busy is given up on soon, as if it broke.
  Outcome busy = EmptyTree(Ring::kBusy);
  EXPECT_TRUE(busy.ok);
  EXPECT_EQ("", busy.left);
  EXPECT_EQ(refused.out, busy.out);
  EXPECT_LT(g_busy_submits, 100);
  EXPECT_EQ(0, busy.descriptors_left_open);

  // So is one that is always interrupted: it never keeps the walk spinning.
  Outcome interrupted = EmptyTree(Ring::kInterrupted);
  EXPECT_TRUE(interrupted.ok);
  EXPECT_EQ("", interrupted.left);
  EXPECT_EQ(refused.out, interrupted.out);
  EXPECT_LT(g_interrupted_calls, 100);
  EXPECT_EQ(0, interrupted.descriptors_left_open);
}

// When outcomes can no longer be waited for, each is judged by whether its
// name is gone: a file is never reported deleted while it is still there.
TEST(DeleteQueue, NeverCallsDeletedWhatTheRingCannotAccountFor) {
  if (TmpfsDir().path().empty()) GTEST_SKIP() << "no tmpfs to be had here";
  Outcome outcome = EmptyTree(Ring::kCannotWait);
  std::set<std::string> left;
  std::istringstream tree(outcome.left);
  for (std::string line; std::getline(tree, line);) {
    left.insert(line.substr(line.rfind('/') + 1));
  }
  std::istringstream out(outcome.out);
  int files = 0;
  for (std::string line; std::getline(out, line);) {
    if (line.empty() || line[0] != '\t') continue;
    ++files;
    if (line.find(" - Failed!") == std::string::npos) {
      EXPECT_EQ(0u, left.count(line.substr(1))) << line;
    }
  }
  EXPECT_EQ(310, files);
}

// Submitted operations whose outcomes the kernel has not yet handed back,
// at most, right after each submission.
unsigned g_submitted;
unsigned g_most_in_flight;
int CountInFlight(struct io_uring* ring) {
  unsigned handed_back = *ring->cq.khead + ::io_uring_cq_ready(ring);
  int result = kRealSystemCalls.ring_submit(ring);
  if (result > 0) g_submitted += static_cast<unsigned>(result);
  g_most_in_flight = std::max(g_most_in_flight, g_submitted - handed_back);
  return result;
}

// Inside one directory the kernel deletes one entry at a time, so more in
// flight there only wait in line. On a FUSE mount the walk keeps no more
// than 256 in flight in one directory where the server is near, and no
// more than two where it is far (the rest wait for their turn, so that an
// interrupt need not wait for them). A lone directory's deletions are all
// made on the spot: nothing runs beside them for the kernel's workers to
// gain on. Every file is deleted all the same.
TEST(DeleteQueue, KeepsFewDeletionsInFlightInOneDirectory) {
  struct Case {
    const char* name;
    const char* options;  // a deletion is three round trips of this delay
    std::vector<const char*> directories;  // of 1,000 files each, in T
    bool queued;
    unsigned most;
  } cases[] = {
      {"near", "--delay-ms=0.05", {"A/", "B/"}, true, 256},
      {"near, a lone directory", "--delay-ms=0.05", {""}, false, 0},
      {"far, two a directory", "--delay-ms=0.5", {"A/", "B/"}, true, 4},
  };
  for (const Case& c : cases) {
    SlowfsMount mount(SLOWFS, c.options);
    if (mount.path().empty()) {
      GTEST_SKIP() << "needs root, /dev/fuse and the built slowfs";
    }
    std::vector<std::string> tree = {"T/"};
    for (const char* directory : c.directories) {
      std::string path = std::string("T/") + directory;
      if (path != "T/") tree.push_back(path);
      for (int i = 0; i < 1000; ++i)
        tree.push_back(path + "f" + std::to_string(i));
    }
    MakeTree(mount.path(), tree);
    g_submitted = 0;
    g_most_in_flight = 0;
    g_system_calls.ring_submit = CountInFlight;
    ResetDeletionRing();
    Walked walked = Walk(mount.path() + "/T", true);
    g_system_calls = kRealSystemCalls;
    ResetDeletionRing();
    EXPECT_TRUE(walked.ok) << c.name;
    EXPECT_EQ("T/\n", ListTree(mount.path())) << c.name;
    if (c.queued) {
      EXPECT_GT(g_submitted, 500u) << c.name << ": deletions were not queued";
    } else {
      EXPECT_EQ(0u, g_submitted) << c.name << ": deletions were queued";
    }
    EXPECT_LE(g_most_in_flight, c.most) << c.name;
  }
}

}  // namespace
