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

}  // namespace
