// Someone racing the walk swaps names between what it looks at and what it
// then does; the system-call table lets each test make the swap at exactly
// that moment. Nothing outside the tree may ever be changed.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/system_calls.h"
#include "removal/walk_testing.h"
#include "tests/temp_tree.h"
#include "tests/test_clock.h"

namespace {

int RefuseRing(unsigned, struct io_uring*, unsigned) { return -ENOSYS; }

// The name to swap right after the walk has looked at it, and how.
const char* g_looked_at = nullptr;
void (*g_swap)(int dir) = nullptr;

int LookThenSwap(int dir, const char* name, int flags, unsigned mask,
                 struct statx* out) {
  int result = kRealSystemCalls.statx(dir, name, flags, mask, out);
  if (g_looked_at != nullptr && std::strcmp(name, g_looked_at) == 0) {
    g_looked_at = nullptr;
    g_swap(dir);
  }
  return result;
}

// Where the entries to swap in wait, outside the tree.
std::string g_root;

void ExchangeWithHardLink(int dir) {
  ::renameat2(dir, "d", AT_FDCWD, (g_root + "/x/h").c_str(), RENAME_EXCHANGE);
}
void ExchangeWithOtherDirectory(int dir) {
  ::renameat2(dir, "d", AT_FDCWD, (g_root + "/x/e").c_str(), RENAME_EXCHANGE);
}

int DenyAccess(int, const char*, int, int) {
  errno = EACCES;
  return -1;
}

int g_mode_changes;
int CountingFchmodat(int dir, const char* name, mode_t mode, int flags) {
  ++g_mode_changes;
  return kRealSystemCalls.fchmodat(dir, name, mode, flags);
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class WalkSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_system_calls.ring_init = RefuseRing;
    g_system_calls.clock_gettime = FastClock;
    ResetDeletionRing();
  }
  void TearDown() override {
    g_system_calls = kRealSystemCalls;
    g_looked_at = nullptr;
    ResetDeletionRing();
  }
};

// T/d is a directory without owner access, x/h a hard link to the file V
// and x/e another directory, both outside T. Between the look at d and what
// follows it, d is exchanged with h or e. Giving d owner access must land on d
// or nowhere: V must never turn into a setuid file anyone can write.
TEST_F(WalkSwapTest, TheModeChangeLandsOnlyOnTheDirectoryLookedAt) {
  struct Case {
    const char* name;
    void (*swap)(int dir);
    bool deny_access;  // as for a user who needs the change
    bool recursive;
    int mode_changes;  // how many the walk made
    mode_t d_mode;     // of the directory first named d, if still there
    bool ok;
  } cases[] = {
      {"hard link swapped in", ExchangeWithHardLink, true, true, 0, 06077,
       false},
      {"other directory swapped in", ExchangeWithOtherDirectory, true, true, 0,
       06077, false},
      {"hard link swapped in, not recursive", ExchangeWithHardLink, true, false,
       0, 06077, true},
      {"other directory swapped in, not recursive", ExchangeWithOtherDirectory,
       true, false, 0, 06077, true},
      {"no swap, access needed", nullptr, true, true, 1, 0, true},
      {"no swap, not recursive", nullptr, true, false, 1, 06777, true},
      {"no swap, access not needed", nullptr, false, true, 0, 0, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    MakeTree(dir.path(), {"V", "T/", "T/d/", "T/d/f", "x/", "x/e/"});
    ::chmod((dir / "V").c_str(), 0666);
    ::chmod((dir / "x/e").c_str(), 0);
    ASSERT_EQ(0, ::link((dir / "V").c_str(), (dir / "x/h").c_str()));
    ::chmod((dir / "T/d").c_str(), 06077);
    ino_t d = InodeOf(dir / "T/d");
    ino_t e = InodeOf(dir / "x/e");
    g_root = dir.path();
    g_looked_at = c.swap != nullptr ? "d" : nullptr;
    g_swap = c.swap;
    g_system_calls.statx = LookThenSwap;
    g_system_calls.fchmodat = CountingFchmodat;
    if (c.deny_access) g_system_calls.faccessat = DenyAccess;
    g_mode_changes = 0;
    Walked walked = Walk(dir / "T", true, false, c.recursive);
    g_system_calls.statx = kRealSystemCalls.statx;
    g_system_calls.fchmodat = kRealSystemCalls.fchmodat;
    g_system_calls.faccessat = kRealSystemCalls.faccessat;
    EXPECT_EQ(0666u, ModeOf(dir / "V")) << c.name;
    EXPECT_EQ(c.mode_changes, g_mode_changes) << c.name;
    EXPECT_EQ(c.ok, walked.ok) << c.name;
    // Wherever the two directories went, each kept its mode but for the
    // one change asked for.
    for (const char* name : {"T/d", "x/e", "x/h"}) {
      ino_t inode = InodeOf(dir / name);
      if (inode == d) {
        EXPECT_EQ(c.d_mode, ModeOf(dir / name)) << c.name;
      }
      if (inode == e) {
        EXPECT_EQ(0u, ModeOf(dir / name)) << c.name;
      }
    }
    if (c.d_mode == 0) {
      EXPECT_EQ(0u, InodeOf(dir / "T/d")) << c.name;
    }
  }
}

// Swaps T/sub for a link to the directory outside right after the look.
void SwapForLink(int) {
  ::rename((g_root + "/T/sub").c_str(), (g_root + "/moved").c_str());
  EXPECT_EQ(
      0, ::symlink((g_root + "/outside").c_str(), (g_root + "/T/sub").c_str()));
}

// Walks `root`/T, with `swap` made right after the look at `name`.
Walked WalkSwappingAfterTheLook(const std::string& root, const char* name,
                                void (*swap)(int dir)) {
  g_root = root;
  g_looked_at = name;
  g_swap = swap;
  g_system_calls.statx = LookThenSwap;
  Walked walked = Walk(root + "/T");
  g_system_calls.statx = kRealSystemCalls.statx;
  return walked;
}

TEST_F(WalkSwapTest, ADirectorySwappedForALinkAfterTheLookIsNotFollowed) {
  // Also without owner access, when the directory is reached another way.
  for (mode_t mode : {0755u, 0500u}) {
    TempDir dir;
    MakeTree(dir.path(), {"T/", "T/sub/", "T/sub/f", "outside/", "outside/a",
                          "outside/b/", "outside/b/c"});
    ::chmod((dir / "T/sub").c_str(), mode);
    Walked walked = WalkSwappingAfterTheLook(dir.path(), "sub", SwapForLink);
    EXPECT_EQ(dir / "T/sub\nPath not found: [" + dir / "T/sub]\n", walked.out)
        << mode;
    EXPECT_FALSE(walked.ok) << mode;
    EXPECT_EQ("a\nb/\nb/c\n", ListTree(dir / "outside")) << mode;
    EXPECT_EQ("sub->" + dir / "outside" + "\n", ListTree(dir / "T")) << mode;
  }
}

// T/d is exchanged with x/e, a directory outside T, right after the look at
// d, and before the walk reaches d: a whole sibling is emptied in between.
// What then bears the name d is not the directory looked at and must not be
// entered, whether or not its owner may list it.
TEST_F(WalkSwapTest, ADirectoryExchangedAfterTheLookIsNotEntered) {
  for (mode_t mode : {0755u, 0500u}) {
    TempDir dir;
    MakeTree(dir.path(), {"T/", "T/a/", "T/a/f", "T/d/", "T/d/f", "x/", "x/e/",
                          "x/e/keep"});
    ::chmod((dir / "T/d").c_str(), mode);
    ::chmod((dir / "x/e").c_str(), mode);
    ino_t e = InodeOf(dir / "x/e");
    Walked walked =
        WalkSwappingAfterTheLook(dir.path(), "d", ExchangeWithOtherDirectory);
    EXPECT_EQ(nullptr, g_looked_at) << mode << ": the swap never happened";
    EXPECT_FALSE(walked.ok) << mode;
    EXPECT_EQ(e, InodeOf(dir / "T/d")) << mode;
    EXPECT_NE(0u, InodeOf(dir / "T/d/keep")) << mode;
  }
}

// Some file systems list every entry's type as unknown; the look at the
// entry itself must then tell a link from a directory.
ssize_t ListTypesAsUnknown(int fd, void* buffer, size_t size) {
  ssize_t n = kRealSystemCalls.getdents64(fd, buffer, size);
  for (ssize_t at = 0; at < n;) {
    auto* record =
        reinterpret_cast<struct dirent64*>(static_cast<char*>(buffer) + at);
    record->d_type = DT_UNKNOWN;
    at += record->d_reclen;
  }
  return n;
}

TEST_F(WalkSwapTest, ALinkListedWithAnUnknownTypeIsDeletedAsALink) {
  TempDir dir;
  MakeTree(dir.path(), {"T/", "T/sub/", "T/sub/f", "T/file", "T/pipe|",
                        "T/link->../outside", "outside/", "outside/keep/",
                        "outside/keep/g"});
  g_system_calls.getdents64 = ListTypesAsUnknown;
  Walked walked = Walk(dir / "T");
  EXPECT_TRUE(walked.ok);
  EXPECT_EQ(SortedLines("\tlink\n" + dir / "T/sub\n\tf\n\tfile\n\tpipe\n"),
            SortedLines(walked.out));
  EXPECT_EQ("", ListTree(dir / "T"));
  EXPECT_EQ("keep/\nkeep/g\n", ListTree(dir / "outside"));
}

// How many directories "d" deep below T/a the directory `fd` lists is.
int DepthOf(int fd) {
  std::string target = PathOf(fd);
  int depth = 0;
  for (std::size_t at = 0; (at = target.find("/d", at)) != std::string::npos;
       at += 2) {
    ++depth;
  }
  return depth;
}

// Once the walk is deep, 30 levels down, someone moves a directory it is
// below, whose descriptor it has let go, or its parent.
void (*g_deep_swap)() = nullptr;
bool g_swapped;
ssize_t SwapWhenDeep(int fd, void* buffer, size_t size) {
  if (!g_swapped && DepthOf(fd) == 30) {
    g_swapped = true;
    g_deep_swap();
  }
  return kRealSystemCalls.getdents64(fd, buffer, size);
}

// T/a, for a link to the directory outside.
void SwapAncestorForLink() {
  ::rename((g_root + "/T/a").c_str(), (g_root + "/moved").c_str());
  EXPECT_EQ(
      0, ::symlink((g_root + "/outside").c_str(), (g_root + "/T/a").c_str()));
}

// The directory 20 levels down, into the directory outside, whose entries
// are named like those of the directory it leaves.
void MoveOutOfTheTree() {
  std::string level = g_root + "/T/a";
  for (int i = 1; i < 20; ++i) level += "/d";
  ::rename(level.c_str(), (g_root + "/outside/moved").c_str());
}

int g_reached_again;
int CountingOpenat(int dir, const char* name, int flags) {
  if (std::strcmp(name, "..") == 0) ++g_reached_again;
  return kRealSystemCalls.openat(dir, name, flags);
}

TEST_F(WalkSwapTest, ADirectoryMovedWhileItsDescriptorIsLetGoIsNotFollowed) {
  struct Case {
    const char* name;
    void (*swap)();
    std::string outside;  // what stays there, besides what was moved in
    bool path_not_found;
  } cases[] = {
      // The moved directory is still the one being emptied; the link in
      // its place is no directory to remove.
      {"ancestor swapped for a link", SwapAncestorForLink, "d/\nf\nkeep\n",
       false},
      // Its ".." now leads outside: the walk cannot go back up that way.
      {"directory moved out of the tree", MoveOutOfTheTree,
       "d/\nf\nkeep\nmoved/\n", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string chain = "T/a";
    std::vector<std::string> tree = {"outside/", "outside/keep", "outside/d/",
                                     "outside/f", "T/"};
    for (int level = 0; level < 40; ++level) {
      tree.push_back(chain + "/");
      tree.push_back(chain + "/f");
      chain += "/d";
    }
    MakeTree(dir.path(), tree);
    g_root = dir.path();
    g_deep_swap = c.swap;
    g_swapped = false;
    g_reached_again = 0;
    g_system_calls.getdents64 = SwapWhenDeep;
    g_system_calls.openat = CountingOpenat;
    // Room for a dozen directories: the walk must let ancestors go.
    struct rlimit saved;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    struct rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 20);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    ResetDeletionRing();
    Walked walked = Walk(dir / "T");
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_TRUE(g_swapped) << c.name << ": the swap never happened";
    EXPECT_GT(g_reached_again, 0) << c.name << ": no descriptor was let go";
    std::string outside = ListTree(dir / "outside");
    EXPECT_EQ(c.outside, outside.substr(0, c.outside.size())) << c.name;
    EXPECT_FALSE(walked.ok) << c.name;
    EXPECT_EQ(c.path_not_found,
              walked.out.find("Path not found") != std::string::npos)
        << c.name;
    if (!c.path_not_found) {
      EXPECT_EQ("", ListTree(dir / "moved")) << c.name;
      EXPECT_EQ("a->" + dir / "outside" + "\n", ListTree(dir / "T")) << c.name;
    }
  }
}

}  // namespace

namespace {

// Exchange the target's name, right after the check before its removal, for
// a sibling of it: an empty directory, a full one; or, above it, exchange
// the directory it is in for a link to a directory outside that holds an
// empty directory of the same name.
void ExchangeWithEmptySibling(int dir) {
  ::renameat2(dir, "T", dir, "victim", RENAME_EXCHANGE);
}
void ExchangeWithFullSibling(int dir) {
  ::renameat2(dir, "T", dir, "full", RENAME_EXCHANGE);
}
void ExchangeParentWithLink(int) {
  ::renameat2(AT_FDCWD, (g_root + "/P/sub").c_str(), AT_FDCWD,
              (g_root + "/P/evil").c_str(), RENAME_EXCHANGE);
}

}  // namespace

// With /DelRoot the target is removed by its name in the directory that
// held it from the start, never along its path again, and the run succeeds
// only when the directory that went is the one emptied.
TEST_F(WalkSwapTest, TheTargetRemovedIsTheDirectoryEmptiedOrTheRunFails) {
  struct Case {
    const char* name;
    void (*swap)(int dir);
    bool ok;
    const char* emptied_at;  // where the emptied directory is after
    bool emptied_stays;
  } cases[] = {
      {"no exchange", nullptr, true, "P/sub/T", false},
      {"its name exchanged for an empty directory", ExchangeWithEmptySibling,
       false, "P/sub/victim", true},
      {"its name exchanged for a full directory", ExchangeWithFullSibling,
       false, "P/sub/full", true},
      {"the directory above exchanged for a link", ExchangeParentWithLink, true,
       "P/evil/T", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    MakeTree(dir.path(),
             {"P/", "P/sub/", "P/sub/T/", "P/sub/T/f", "P/sub/victim/",
              "P/sub/full/", "P/sub/full/g", "R/", "R/T/", "P/evil->../R"});
    ino_t emptied = InodeOf(dir / "P/sub/T");
    g_root = dir.path();
    g_looked_at = c.swap != nullptr ? "T" : nullptr;
    g_swap = c.swap;
    g_system_calls.statx = LookThenSwap;
    Walked walked = Walk(dir / "P/sub/T", true, true);
    g_system_calls.statx = kRealSystemCalls.statx;
    EXPECT_EQ(nullptr, g_looked_at) << c.name << ": the swap never happened";
    EXPECT_EQ(c.ok, walked.ok) << c.name;
    EXPECT_EQ(c.emptied_stays ? emptied : 0, InodeOf(dir / c.emptied_at))
        << c.name;
    EXPECT_EQ("", ListTree(dir / "R/T")) << c.name << ": outside, must stay";
    if (c.swap == ExchangeWithFullSibling) {
      EXPECT_EQ("g\n", ListTree(dir / "P/sub/T")) << c.name;
    }
  }
}
