// When deletions go to the kernel's workers: only while deleting on the spot
// waits, judged from the wall clock against the thread's processor clock.

#include "platform/deletion_policy.h"

#include <gtest/gtest.h>
#include <time.h>

#include <vector>

#include "platform/system_calls.h"

namespace {

// Each reading of the wall clock is `g_wall` after the last, of the
// thread's processor clock `g_cpu` after its last: so every deletion timed
// takes `g_wall`, of which `g_cpu` on the processor.
long g_wall;
long g_cpu;
int FakeClock(clockid_t clock, struct timespec* now) {
  static long wall = 0;
  static long cpu = 0;
  long& nanoseconds = clock == CLOCK_THREAD_CPUTIME_ID ? cpu : wall;
  nanoseconds += clock == CLOCK_THREAD_CPUTIME_ID ? g_cpu : g_wall;
  now->tv_sec = nanoseconds / 1000000000L;
  now->tv_nsec = nanoseconds % 1000000000L;
  return 0;
}

// Deletions of one kind that each take `wall`, of which `cpu` on the
// processor (in microseconds).
struct Phase {
  Kind kind;
  int count;
  long wall;
  long cpu;
  bool after_removal;
};

// Carries out the deletions of `phase` as the file layer would, probes
// included; returns how many were queued, and whether the last was.
int Delete(const Phase& phase, bool* last_queued) {
  g_wall = phase.wall * 1000;
  g_cpu = phase.cpu * 1000;
  int queued = 0;
  for (int i = 0; i < phase.count; ++i) {
    if (WantsProbe()) StartProbe();
    *last_queued = ShouldQueue(phase.kind, phase.after_removal);
    if (*last_queued) {
      ++queued;
    } else {
      FinishTiming(phase.kind, StartTiming(phase.kind));
    }
  }
  return queued;
}

class DeletionPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_system_calls.clock_gettime = FakeClock;
    ResetDeletionPolicy();
  }
  void TearDown() override {
    g_system_calls = kRealSystemCalls;
    ResetDeletionPolicy();
  }
};

TEST_F(DeletionPolicyTest, QueuesOnlyWhileDeletingWaits) {
  const Kind f = Kind::kFile;
  const Kind d = Kind::kDirectory;
  struct Case {
    const char* name;
    std::vector<Phase> phases;
    std::vector<int> queued;  // of each phase
    bool far = false;         // the server is far away, at the end
  } cases[] = {
      // Files that hold data, on a disk that discards freed blocks: all but
      // the first few, which tell, and one in 32 after them are queued.
      {"files that wait", {{f, 100, 200, 1, false}}, {90}},
      // btrfs, a tmpfs with large files: as slow, but all processor time.
      // Through a network file system each deletion on the spot is round
      // trips of a millisecond or more: none is made once queuing, and the
      // walk may run far ahead.
      {"files that wait long", {{f, 100, 3000, 1, false}}, {92}, true},
      {"files that work", {{f, 100, 200, 200, false}}, {0}},
      {"fast files", {{f, 100, 5, 5, false}}, {0}},
      {"one stall among fast files",
       {{f, 50, 5, 5, false}, {f, 1, 10000, 0, false}, {f, 50, 5, 5, false}},
       {0, 0, 0}},
      // Empty files, whose directories free a block each on removal.
      {"directories that wait, files fast",
       {{f, 20, 5, 5, false}, {d, 20, 200, 1, false}, {d, 10, 200, 1, true}},
       {0, 12, 0}},
      {"directories while files wait",
       {{f, 20, 200, 1, false}, {d, 10, 5, 5, false}},
       {12, 10}},
      {"directories that work, files fast",
       {{f, 20, 5, 5, false}, {d, 20, 200, 200, false}},
       {0, 0}},
  };
  for (const Case& c : cases) {
    ResetDeletionPolicy();
    for (std::size_t i = 0; i < c.phases.size(); ++i) {
      bool last = false;
      EXPECT_EQ(c.queued[i], Delete(c.phases[i], &last))
          << c.name << ", phase " << i;
    }
    EXPECT_EQ(c.far, DeletionsAreFar()) << c.name;
  }
}

// Deletions queued at first, while they waited, that turn into processor
// work (another part of the tree, another load on the disk) stop being
// queued by the next probe, taken with nothing else in flight.
TEST_F(DeletionPolicyTest, StopsQueuingWhenAProbeFindsWork) {
  bool last = false;
  EXPECT_GT(Delete({Kind::kFile, 3000, 200, 1, false}, &last), 2800);
  EXPECT_TRUE(last);
  int queued = Delete({Kind::kFile, 2100, 200, 200, false}, &last);
  EXPECT_GT(queued, 0);
  EXPECT_LE(queued, 2048);
  EXPECT_FALSE(last);
  // And start again once they wait again.
  EXPECT_GT(Delete({Kind::kFile, 100, 200, 1, false}, &last), 0);
  EXPECT_TRUE(last);
}

// Workers only where they were measured to gain: not on btrfs or xfs,
// where they lost, not through a server, not on one processor.
TEST(DeletionWorkers, OnlyWhereTheyGain) {
  constexpr long kTmpfs = 0x01021994;
  constexpr long kExt4 = 0xEF53;
  constexpr long kXfs = 0x58465342;
  constexpr long kBtrfs = 0x9123683E;
  constexpr long kFuse = 0x65735546;
  constexpr long kNfs = 0x6969;
  struct Case {
    const char* name;
    long type;
    int processors;
    unsigned workers;
  } cases[] = {
      {"tmpfs, 2", kTmpfs, 2, 2}, {"ext4, 2", kExt4, 2, 2},
      {"ext4, 8", kExt4, 8, 8},   {"tmpfs, 1", kTmpfs, 1, 0},
      {"ext4, 1", kExt4, 1, 0},   {"xfs, 2", kXfs, 2, 0},
      {"btrfs, 2", kBtrfs, 2, 0}, {"btrfs, 8", kBtrfs, 8, 0},
      {"fuse, 2", kFuse, 2, 0},   {"nfs, 2", kNfs, 2, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.workers, WorkersFor(c.type, c.processors)) << c.name;
  }
}

// Files go to the workers only once the first deletions, timed on the spot,
// found that deleting does not wait, and never while it waits.
TEST_F(DeletionPolicyTest, HandsFilesToWorkersOnlyWhileDeletingWorks) {
  SetFileSystemType(0x01021994);
  if (WorkersWanted() == 0) GTEST_SKIP() << "runs on one processor";
  g_wall = 5000;
  g_cpu = 5000;
  int handed = 0;
  for (int i = 0; i < 100; ++i) {
    if (ShouldHandToWorkers(Kind::kFile)) {
      ++handed;
    } else {
      FinishTiming(Kind::kFile, StartTiming(Kind::kFile));
    }
  }
  EXPECT_EQ(92, handed);
  ResetDeletionPolicy();
  SetFileSystemType(0x01021994);
  g_wall = 200000;
  g_cpu = 1000;
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(ShouldHandToWorkers(Kind::kFile)) << i;
    FinishTiming(Kind::kFile, StartTiming(Kind::kFile));
  }
}

}  // namespace
