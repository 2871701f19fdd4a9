// A user who owns a directory inside the tree, or a user on the side of a
// file server that the tree is mounted from, races root's run of the
// program, to turn what it does to an entry onto something outside.

#include <dirent.h>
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

// `count` file names: `prefix`0 onwards.
std::vector<std::string> Files(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int f = 0; f < count; ++f) names.push_back(prefix + std::to_string(f));
  return names;
}

// Those of `names` that are gone from directory `dir`, each followed by a
// space.
std::string Missing(const std::string& dir,
                    const std::vector<std::string>& names) {
  std::string missing;
  struct stat st;
  for (const std::string& name : names) {
    if (::lstat((dir + "/" + name).c_str(), &st) != 0) missing += name + " ";
  }
  return missing;
}

// The names in directory `path`, in the order it lists them.
std::vector<std::string> ListingOrder(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// What runs the program with the swap helper preloaded, set to change the
// server's tree just before unlinkat number `when` ("rmdir NAME": before
// NAME's removal): `from` renamed to `to` and a link to `link` put in its
// place, or, without a link, `from` and `to` exchanged.
std::vector<std::string> SwappingOn(const std::string& when,
                                    const std::string& from,
                                    const std::string& to,
                                    const std::string& link = "") {
  std::vector<std::string> prefix = {"env", "KESTRIM_TEST_SWAP_WHEN=" + when,
                                     "KESTRIM_TEST_SWAP_FROM=" + from,
                                     "KESTRIM_TEST_SWAP_TO=" + to};
  if (!link.empty()) prefix.push_back("KESTRIM_TEST_SWAP_LINK=" + link);
  return prefix;
}

// The programs, with the swap helper preloaded after the guard.
Programs WithSwaps() {
  Programs programs;
  programs.preload = SWAP_PRELOAD;
  return programs;
}

// Root empties a tree through a server that finds every entry by its path
// on each call, while a user on the server, once the program is half way
// through the first subdirectory, moves the second away and puts a link to
// a directory outside the mount in its place: long after the program
// opened the second ahead and proved it by what the client had cached.
// Deleting on the spot, so that every deletion passes the helper, no file
// outside is deleted, and status 0 does not come while anything stays.
TEST(Attacks, ADirectoryTurnedIntoALinkOnTheServerIsNotFollowed) {
  BindfsMount server;
  if (server.path().empty()) GTEST_SKIP() << server.why_not();
  TempDir outside;
  const std::string source = server.source() + "/T";
  MakeTree(server.source(), {"T/", "T/A/", "T/B/"});
  // Which of the two is listed second depends on the file system.
  std::vector<std::string> order = ListingOrder(source);
  ASSERT_EQ(2u, order.size());
  const std::string first = order[0];
  const std::string second = order[1];
  MakeTree(source + "/" + first, Files("a", 300));
  MakeTree(source + "/" + second, Files("f", 200));
  MakeTree(outside.path(), Files("f", 200));
  RunResult run =
      RunKestrim(Deletions::kSynchronous, {server.path() + "/T", "/Y"}, nullptr,
                 SwappingOn("150", source + "/" + second,
                            server.source() + "/moved", outside.path()),
                 WithSwaps());
  ASSERT_EQ(std::string::npos, run.err.find("swap preload")) << run.err;
  ASSERT_NE(0u, InodeAt(AT_FDCWD, (server.source() + "/moved").c_str()))
      << "the helper made no change";
  ASSERT_TRUE(run.status == 0 || run.status == 1)
      << run.status << " " << run.err;
  EXPECT_EQ("", Missing(outside.path(), Files("f", 200)))
      << "status " << run.status << "\n"
      << run.err;
  EXPECT_FALSE(run.status == 0 && !ListTree(source).empty())
      << ListTree(source);
}

// Root empties and removes a directory through a server that finds every
// entry by its path on each call, while a user on the server exchanges it
// with an empty directory beside it just as the program removes it by
// name: the empty one goes, and the emptied one stays under the other
// name. Status 0 would claim a removal that did not happen, whichever way
// the program deletes.
TEST(Attacks, DelRootThroughAServerSeesTheEmptiedDirectoryStay) {
  for (Deletions way : {Deletions::kSynchronous, Deletions::kQueued}) {
    BindfsMount server;
    if (server.path().empty()) GTEST_SKIP() << server.why_not();
    const std::string source = server.source();
    MakeTree(source, {"T/", "T2/"});
    MakeTree(source + "/T", Files("f", 20));
    ino_t emptied = InodeAt(AT_FDCWD, (source + "/T").c_str());
    RunResult run = RunKestrim(
        way, {server.path() + "/T", "/Y", "/DelRoot"}, nullptr,
        SwappingOn("rmdir T", source + "/T", source + "/T2"), WithSwaps());
    std::string label =
        way == Deletions::kSynchronous ? "on the spot" : "queued";
    // The exchange was made: the emptied directory lives on as T2.
    ASSERT_EQ(emptied, InodeAt(AT_FDCWD, (source + "/T2").c_str()))
        << label << " " << run.err;
    ASSERT_EQ("", ListTree(source + "/T2")) << label;
    EXPECT_EQ(1, run.status) << label << "\n" << run.err;
  }
}

}  // namespace
