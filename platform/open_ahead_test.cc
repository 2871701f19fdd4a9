// Reading ahead through a served file system: it must change nothing the
// walk prints or leaves, and never enter a directory other than the one
// looked at.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/system_calls.h"
#include "removal/walk_testing.h"
#include "tests/temp_tree.h"

namespace {

int RefuseRing(unsigned, struct io_uring*, unsigned) { return -ENOSYS; }

// Subdirectories of T the walk's own thread opened, by name; the threads
// that read ahead open the others.
pid_t g_walk_thread;
std::atomic<int> g_own_opens;
std::atomic<int> g_own_s3_opens;
int CountOwnOpens(int dir, const char* name, int flags) {
  if ((flags & O_NOFOLLOW) != 0 && name[0] == 's' &&
      ::gettid() == g_walk_thread) {
    ++g_own_opens;
    if (std::strcmp(name, "s3") == 0) ++g_own_s3_opens;
  }
  return kRealSystemCalls.openat(dir, name, flags);
}

// Right after the look at T/s3, it is exchanged with x/e, outside T.
std::string g_root;
std::atomic<bool> g_exchanged;
int LookThenExchange(int dir, const char* name, int flags, unsigned mask,
                     struct statx* out) {
  int result = kRealSystemCalls.statx(dir, name, flags, mask, out);
  if (!g_exchanged && std::strcmp(name, "s3") == 0) {
    g_exchanged = ::renameat2(dir, "s3", AT_FDCWD, (g_root + "/x/e").c_str(),
                              RENAME_EXCHANGE) == 0;
  }
  return result;
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> Subdirectories() {
  std::vector<std::string> tree = {"T/", "x/", "x/e/", "x/e/keep"};
  for (const char* name : {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}) {
    tree.push_back(std::string("T/") + name + "/");
    for (const char* file : {"/a", "/b", "/c"}) {
      tree.push_back(std::string("T/") + name + file);
    }
  }
  return tree;
}

// Eight subdirectories of three files each, through a server 0.05 ms away,
// both deletion ways: some are read ahead, and the walk prints exactly what
// it prints for the same tree on a tmpfs, where nothing is read ahead.
TEST(OpenAhead, ReadsSubdirectoriesAheadAndChangesNothingPrinted) {
  SlowfsMount mount(SLOWFS, "--delay-ms=0.05");
  TmpfsDir local;
  if (mount.path().empty() || local.path().empty()) {
    GTEST_SKIP() << "needs root, /dev/fuse and the built slowfs";
  }
  MakeTree(local.path(), Subdirectories());
  ResetDeletionRing();
  Walked expected = Walk(local.path() + "/T");
  ResetDeletionRing();
  for (bool queued : {false, true}) {
    MakeTree(mount.path(), Subdirectories());
    g_own_opens = 0;
    g_walk_thread = ::gettid();
    g_system_calls.openat = CountOwnOpens;
    if (!queued) g_system_calls.ring_init = RefuseRing;
    ResetDeletionRing();
    Walked walked = Walk(mount.path() + "/T");
    g_system_calls = kRealSystemCalls;
    ResetDeletionRing();
    EXPECT_TRUE(walked.ok) << queued;
    EXPECT_EQ("", ListTree(mount.path() + "/T")) << queued;
    EXPECT_LT(g_own_opens, 8) << queued << ": nothing was read ahead";
    std::string out = walked.out;
    for (std::size_t at; (at = out.find(mount.path())) != std::string::npos;) {
      out.replace(at, mount.path().size(), local.path());
    }
    EXPECT_EQ(expected.out, out) << queued;
    std::filesystem::remove_all(mount.path() + "/x");
  }
}

// T/s3 is exchanged with x/e right after the look at it, before it is
// read ahead: what reading ahead opens is not the directory looked at, and
// is neither entered nor emptied.
TEST(OpenAhead, ADirectoryExchangedBeforeItIsReadAheadIsNotEntered) {
  SlowfsMount mount(SLOWFS, "--delay-ms=0.05");
  if (mount.path().empty()) {
    GTEST_SKIP() << "needs root, /dev/fuse and the built slowfs";
  }
  MakeTree(mount.path(), Subdirectories());
  ino_t e = InodeOf(mount.path() + "/x/e");
  g_root = mount.path();
  g_exchanged = false;
  g_own_opens = 0;
  g_own_s3_opens = 0;
  g_walk_thread = ::gettid();
  g_system_calls.statx = LookThenExchange;
  g_system_calls.openat = CountOwnOpens;
  ResetDeletionRing();
  Walked walked = Walk(mount.path() + "/T");
  g_system_calls = kRealSystemCalls;
  ResetDeletionRing();
  ASSERT_TRUE(g_exchanged);
  EXPECT_FALSE(walked.ok);
  EXPECT_EQ(e, InodeOf(mount.path() + "/T/s3"));
  EXPECT_NE(0u, InodeOf(mount.path() + "/T/s3/keep"));
  // Refused ahead, then by the walk's own open.
  EXPECT_EQ(1, g_own_s3_opens);
}

}  // namespace
