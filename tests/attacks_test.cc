// A user who owns a directory inside the tree races root's run of the
// program, to turn what it does to an entry onto something outside.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/kestrim_command.h"
#include "tests/temp_tree.h"

namespace {

// In a child process, as the unprivileged user: keeps making `dir`/d, a
// directory without owner access, and `dir`/h, a hard link to `victim`,
// and exchanging the two names, until killed.
pid_t StartExchanging(const std::string& dir, const std::string& victim) {
  std::string d = dir + "/d";
  std::string h = dir + "/h";
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    ::_exit(1);
  }
  for (;;) {
    if (::mkdir(d.c_str(), 06077) == 0) ::chmod(d.c_str(), 06077);
    ::link(victim.c_str(), h.c_str());
    ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, h.c_str(), RENAME_EXCHANGE);
  }
}

// Root empties the tree again and again, as a script might, every way it
// can delete and with /NotRecursive too, for up to 250 runs or 6 seconds:
// the victim, root's own file, never gains a mode bit.
TEST(Attacks, AHardLinkExchangedWithADirectoryNeverHasItsModeChanged) {
  if (!CanSwitchUsers()) {
    GTEST_SKIP() << "needs root, and another user to race it";
  }
  TempDir dir;
  MakeTree(dir.path(), {"V", "atk/", "atk/T/"});
  ::chmod((dir / "V").c_str(), 0666);
  ASSERT_TRUE(GiveToNobody(dir / "atk/T"));
  pid_t racer = StartExchanging(dir / "atk/T", dir / "V");
  ASSERT_GT(racer, 0);
  const Deletions ways[] = {Deletions::kSynchronous, Deletions::kQueued};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  int runs = 0;
  struct stat victim = {};
  for (; runs < 250 && std::chrono::steady_clock::now() < end; ++runs) {
    std::vector<std::string> args = {dir / "atk/T", "/Y", "/Silent"};
    if (runs % 3 == 2) args.push_back("/NotRecursive");
    RunKestrim(ways[runs % 2], args, nullptr);
    ASSERT_EQ(0, ::stat((dir / "V").c_str(), &victim));
    if ((victim.st_mode & 07777) != 0666) break;
  }
  ::kill(racer, SIGKILL);
  ::waitpid(racer, nullptr, 0);
  EXPECT_EQ(0666u, victim.st_mode & 07777) << "after " << runs << " runs";
  EXPECT_GT(runs, 20);
}

// In a child process, as the unprivileged user: waits until the run has
// begun to empty the directory `emptied` holds (one of its first or last
// files is gone), then keeps exchanging `a` and `b` until killed, so that
// the names change between the emptying and the final removal.
pid_t StartExchangingOnceEmptying(int emptied, const std::string& a,
                                  const std::string& b) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    ::_exit(1);
  }
  struct stat st;
  while (::fstatat(emptied, "f0", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(emptied, "f199", &st, AT_SYMLINK_NOFOLLOW) == 0) {
  }
  for (;;) {
    ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  }
}

// Makes `path`, a directory of 200 files, the unprivileged user's.
void MakeFullDirectory(const std::string& path) {
  std::vector<std::string> files;
  for (int f = 0; f < 200; ++f) files.push_back("f" + std::to_string(f));
  ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));
  MakeTree(path, files);
  ASSERT_TRUE(GiveToNobody(path));
}

ino_t InodeAt(int dir, const char* name) {
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_ino : 0;
}

// How one race on /DelRoot is set up: `target` is what root names, in P,
// which the unprivileged user owns; the racer exchanges `a` and `b`.
struct DelRootRace {
  const char* name;
  const char* target;
  const char* a;
  const char* b;
};

// Root empties and removes a directory of the unprivileged user's, again
// and again, while that user exchanges names on its path once the emptying
// has begun: the directory above for a link to a root-only directory that
// holds an empty directory of the same name, or the directory itself for an
// empty one of root's beside it. A directory outside the tree is never
// removed, and status 0 never comes while the emptied directory stays.
TEST(Attacks, DelRootRemovesOnlyTheDirectoryItEmptied) {
  if (!CanSwitchUsers()) {
    GTEST_SKIP() << "needs root, and another user to race it";
  }
  const DelRootRace races[] = {
      {"a directory above exchanged for a link", "P/sub/target", "P/sub",
       "P/evil"},
      {"the directory exchanged for another", "P/target", "P/target",
       "P/victim"},
  };
  const Deletions ways[] = {Deletions::kSynchronous, Deletions::kQueued};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  int runs = 0;
  for (; runs < 200 && std::chrono::steady_clock::now() < end; ++runs) {
    const DelRootRace& race = races[runs % 2];
    std::string label =
        std::string(race.name) + ", run " + std::to_string(runs);
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    MakeTree(dir.path(),
             {"P/", "P/sub/", "P/victim/", "R/", "R/target/", "P/evil->../R"});
    ::chmod((dir / "R").c_str(), 0700);
    MakeFullDirectory(dir / race.target);
    ASSERT_EQ(0, ::lchown((dir / "P").c_str(), kNobody, kNobody));
    ASSERT_EQ(0, ::lchown((dir / "P/sub").c_str(), kNobody, kNobody));
    ASSERT_EQ(0, ::lchown((dir / "P/evil").c_str(), kNobody, kNobody));
    // Root's view of where the emptied directory lives, whatever its name.
    std::string holder = dir / race.target;
    holder.erase(holder.rfind('/'));
    int held = ::open(holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int emptied =
        ::open((dir / race.target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0) << label;
    ASSERT_GE(emptied, 0) << label;
    struct stat target;
    ASSERT_EQ(0, ::fstat(emptied, &target)) << label;
    pid_t racer =
        StartExchangingOnceEmptying(emptied, dir / race.a, dir / race.b);
    ASSERT_GT(racer, 0) << label;
    RunResult run =
        RunKestrim(ways[(runs / 2) % 2],
                   {dir / race.target, "/Y", "/DelRoot", "/Silent"}, nullptr);
    ::kill(racer, SIGKILL);
    ::waitpid(racer, nullptr, 0);
    bool outside_stays = InodeAt(AT_FDCWD, (dir / "R/target").c_str()) != 0;
    bool emptied_stays = InodeAt(held, "target") == target.st_ino ||
                         InodeAt(held, "victim") == target.st_ino;
    ::close(held);
    ::close(emptied);
    ASSERT_TRUE(run.status == 0 || run.status == 1)
        << label << ": " << run.status << " " << run.err;
    ASSERT_TRUE(outside_stays) << label;
    ASSERT_FALSE(run.status == 0 && emptied_stays) << label;
  }
  EXPECT_GT(runs, 20);
}

}  // namespace
