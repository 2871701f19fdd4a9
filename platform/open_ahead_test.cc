// Opening ahead through a served file system: it must change nothing the
// walk prints or leaves, and never enter a directory other than the one
// looked at.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/system_calls.h"
#include "removal/walk_testing.h"
#include "tests/temp_tree.h"

namespace {

int RefuseRing(unsigned, struct io_uring*, unsigned) { return -ENOSYS; }

// Subdirectories of T the walk opened itself, by name.
int g_own_opens;
int CountOwnOpens(int dir, const char* name, int flags) {
  if ((flags & O_NOFOLLOW) != 0 && name[0] == 's') ++g_own_opens;
  return kRealSystemCalls.openat(dir, name, flags);
}

// Right after the look at T/s3, it is exchanged with x/e, outside T.
std::string g_root;
bool g_exchanged;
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

// Eight subdirectories of three files each, through a server 0.05 ms away:
// the walk opens only the first itself, and prints exactly what it prints
// with nothing queued.
TEST(OpenAhead, OpensSubdirectoriesAheadAndChangesNothingPrinted) {
  SlowfsMount mount(SLOWFS, "--delay-ms=0.05");
  if (mount.path().empty()) {
    GTEST_SKIP() << "needs root, /dev/fuse and the built slowfs";
  }
  std::string printed[2];
  for (int queued = 0; queued < 2; ++queued) {
    MakeTree(mount.path(), Subdirectories());
    g_own_opens = 0;
    g_system_calls.openat = CountOwnOpens;
    if (queued == 0) g_system_calls.ring_init = RefuseRing;
    ResetDeletionRing();
    Walked walked = Walk(mount.path() + "/T");
    g_system_calls = kRealSystemCalls;
    ResetDeletionRing();
    EXPECT_TRUE(walked.ok) << queued;
    EXPECT_EQ("", ListTree(mount.path() + "/T")) << queued;
    EXPECT_EQ(queued != 0 ? 1 : 8, g_own_opens) << queued;
    printed[queued] = walked.out;
    std::filesystem::remove_all(mount.path() + "/x");
  }
  EXPECT_EQ(printed[0], printed[1]);
}

// T/s3 is exchanged with x/e right after the look at it, before it is
// opened ahead: what the open ahead finds is not the directory looked at,
// and is neither entered nor emptied.
TEST(OpenAhead, ADirectoryExchangedBeforeItsOpenAheadIsNotEntered) {
  SlowfsMount mount(SLOWFS, "--delay-ms=0.05");
  if (mount.path().empty()) {
    GTEST_SKIP() << "needs root, /dev/fuse and the built slowfs";
  }
  MakeTree(mount.path(), Subdirectories());
  ino_t e = InodeOf(mount.path() + "/x/e");
  g_root = mount.path();
  g_exchanged = false;
  g_own_opens = 0;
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
  // Refused ahead, then by the walk's own open: s1 and s3.
  EXPECT_EQ(2, g_own_opens);
}

}  // namespace
