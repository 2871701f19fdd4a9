// Runs the built program as a user would: arguments, an answer on standard
// input, the exact bytes it prints, its exit status and what is left.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kestrim_command.h"
#include "tests/temp_tree.h"

namespace {

// The exact usage text the program prints, with status 2, when it has no arguments or meets "/?"
// anywhere among them; tests compare it byte for byte.
const char kSyntax[] =
    "Syntax: \n"
    "\t Kestrim [Path] [Options]\n\n"
    "Options: \n"
    "\t /Silent        : Suppresses deletion status messages.\n"
    "\t /DelRoot       : Removes the root directory of the [Path].\n"
    "\t /NotRecursive  : Does not delete sub-directories or their files.\n"
    "\t /Y             : Suppresses prompting to confirm file deletion.\n";

// "$" marks where Fill puts the target. The question ends without a newline, so whatever the run
// prints next follows straight on, as in Fill(q, "$/sub") + "\tg\n".
const char kQuestion[] =
    "Are you sure you want to completely remove [$]\n[Y/N]? :";

// Replaces every "$" in `text` with `target`.
std::string Fill(std::string text, const std::string& target) {
  // The search resumes just past the text it inserted, so a "$" inside `target` is never replaced
  // again. For example, Fill("[$]", "/tmp/a") gives "[/tmp/a]" after one replacement, and the next
  // find starts at index 7.
  for (std::string::size_type at = 0;
       (at = text.find('$', at)) != std::string::npos; at += target.size()) {
    text.replace(at, 1, target);
  }
  return text;
}

// Where a test makes its trees: on the local disk; through the benchmark's
// stand-in for a network file system, where every call is a round trip to a
// server; or through a real one, sshfs to an sshd on this machine.
enum class Server { kNone, kSlowfs, kSshfs };

// One way of deleting, in one of those places.
struct Way {
  // Chooses the command line KestrimCommand builds: queued, on workers, or synchronous.
  Deletions deletions;
  // Decides in SetUp whether a mount is made and where Base() points.
  Server server;
};

// Each test runs once for each Way. SetUp makes a mount when the Way asks for one and points
// Base() at it. Command and Run pass on the Way's Deletions, so a test body never names the way it
// runs under.
class Kestrim : public ::testing::TestWithParam<Way> {
 protected:
  // GTEST_SKIP here skips the whole test body when the mount cannot be made. For kNone it returns
  // early, so base_ stays "/tmp" and nothing is chmodded.
  void SetUp() override {
    std::string mounted;
    if (GetParam().server == Server::kSlowfs) {
      // An empty path() is how a failed mount shows; the check below turns it into a skip rather
      // than a failure.
      slowfs_.emplace(SLOWFS, "--delay-ms=0.05 --interruptible");
      if (slowfs_->path().empty()) {
        GTEST_SKIP() << "needs root, /dev/fuse and the built slowfs";
      }
      mounted = slowfs_->path();
    } else if (GetParam().server == Server::kSshfs) {
      sshfs_.emplace();
      if (sshfs_->path().empty()) GTEST_SKIP() << sshfs_->why_not();
      mounted = sshfs_->path();
    } else {
      return;
    }
    ::chmod(mounted.c_str(), 0755);
    // From here on every TempDir(Base()) in the test is made inside the mount.
    base_ = mounted;
  }

  // Where the test makes its trees.
  std::string Base() const { return base_; }

  // Only builds the argument vector. Tests that need RunAnswering or RunProgram, with a prompt
  // hook or a chosen output, run it themselves.
  std::vector<std::string> Command(const std::vector<std::string>& args) {
    return KestrimCommand(GetParam().deletions, args);
  }

  // `prefix` goes in front of the whole command, for example prlimit or env. `programs` lets a
  // test swap in copies of the binaries.
  RunResult Run(const std::vector<std::string>& args, const char* input,
                const std::vector<std::string>& prefix = {},
                const Programs& programs = Programs()) {
    return RunKestrim(GetParam().deletions, args, input, prefix, programs);
  }

 private:
  // Kept as members so that the mount lasts as long as the fixture does.
  std::optional<SlowfsMount> slowfs_;
  std::optional<SshfsMount> sshfs_;
  // The default for kNone; SetUp replaces it only when a mount was made.
  std::string base_ = "/tmp";
};

// Builds the suffix of each test's name, for example Way{kQueued, kSlowfs} gives
// "QueuedOnAFuseMount". Any Deletions value other than kQueued and kWorkers is named
// "Synchronous". The return after the switch covers a Server value outside the three cases.
std::string WayName(const ::testing::TestParamInfo<Way>& way) {
  std::string name = way.param.deletions == Deletions::kQueued ? "Queued"
                     : way.param.deletions == Deletions::kWorkers
                         ? "ByWorkers"
                         : "Synchronous";
  switch (way.param.server) {
    case Server::kNone:
      return name;
    case Server::kSlowfs:
      return name + "OnAFuseMount";
    case Server::kSshfs:
      return name + "OnSshfs";
  }
  return name;
}

// Seven ways: workers run only on the local disk, and kQueuedDirectories is not instantiated here;
// it is used only in QueuedAndSynchronousActAndPrintAlike.
INSTANTIATE_TEST_SUITE_P(
    Deletions, Kestrim,
    ::testing::Values(Way{Deletions::kQueued, Server::kNone},
                      Way{Deletions::kSynchronous, Server::kNone},
                      Way{Deletions::kWorkers, Server::kNone},
                      Way{Deletions::kQueued, Server::kSlowfs},
                      Way{Deletions::kSynchronous, Server::kSlowfs},
                      Way{Deletions::kQueued, Server::kSshfs},
                      Way{Deletions::kSynchronous, Server::kSshfs}),
    WayName);

TEST_P(Kestrim, RunsAsTheUserAsked) {
  const std::string q = kQuestion;
  // In the cases, each of `out` and `left` is compared exactly. "left" uses ListTree's format: one
  // relative entry per line, directories ending in "/", links as "name->target", "" for an empty
  // directory and "(missing)" for one that is gone.
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "$" is the target T
    const char* input;              // nullptr: standard input closed
    std::string out;
    int status;
    std::string left;  // what stays of T
  } cases[] = {
      {"no arguments", {}, nullptr, kSyntax, 2, "f\nsub/\nsub/g\n"},
      {"help", {"/?"}, nullptr, kSyntax, 2, "f\nsub/\nsub/g\n"},
      {"help after the path",
       {"$", "/Y", "/?"},
       "y\n",
       kSyntax,
       2,
       "f\nsub/\nsub/g\n"},
      {"bad switch",
       {"$", "/Yes"},
       "y\n",
       "[/Yes] is not a valid parameter\n",
       2,
       "f\nsub/\nsub/g\n"},
      {"path too long",
       {std::string(520, 'x'), "/Y"},
       nullptr,
       "The directory name or path is longer than 519 characters.\n",
       2,
       "f\nsub/\nsub/g\n"},
      {"root",
       {"/", "/Y"},
       nullptr,
       "You cannot specify the root directory as the directory name or "
       "path.\n",
       2,
       "f\nsub/\nsub/g\n"},
      {"empty variable before a slash",
       {"/", "/Y", "/Silent"},
       nullptr,
       "You cannot specify the root directory as the directory name or "
       "path.\n",
       2,
       "f\nsub/\nsub/g\n"},
      {"confirmed with y",
       {"$/sub"},
       "y\n",
       Fill(q, "$/sub") + "\tg\n",
       0,
       "f\nsub/\n"},
      {"confirmed with Yes at end of input",
       {"$/sub"},
       "Yes",
       Fill(q, "$/sub") + "\tg\n",
       0,
       "f\nsub/\n"},
      {"confirmed with YES",
       {"$/sub"},
       "YES\n",
       Fill(q, "$/sub") + "\tg\n",
       0,
       "f\nsub/\n"},
      {"declined with n", {"$"}, "n\n", q, 0, "f\nsub/\nsub/g\n"},
      {"declined with No", {"$"}, "No\n", q, 0, "f\nsub/\nsub/g\n"},
      {"declined with an empty line", {"$"}, "\n", q, 0, "f\nsub/\nsub/g\n"},
      {"declined with a blank after Y",
       {"$"},
       "Y \n",
       q,
       0,
       "f\nsub/\nsub/g\n"},
      {"declined at end of input", {"$"}, "", q, 0, "f\nsub/\nsub/g\n"},
      {"declined with no input at all",
       {"$"},
       nullptr,
       q,
       0,
       "f\nsub/\nsub/g\n"},
      {"declined with a line too long",
       {"$"},
       "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
       "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
       "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"
       "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\n",
       q,
       0,
       "f\nsub/\nsub/g\n"},
      {"question shows the trimmed path",
       {"  $/sub \t"},
       "y\n",
       Fill(q, "$/sub") + "\tg\n",
       0,
       "f\nsub/\n"},
      {"no question with /Y",
       {"$/sub", "/y"},
       nullptr,
       "\tg\n",
       0,
       "f\nsub/\n"},
      {"trailing slash, target removed",
       {"$/sub/", "/Y", "/DelRoot"},
       nullptr,
       "\tg\n",
       0,
       "f\n"},
      {"silent run prints nothing", {"$", "/Silent", "/Y"}, nullptr, "", 0, ""},
      {"not recursive",
       {"$", "/NotRecursive", "/Y"},
       nullptr,
       "\tf\n",
       0,
       "sub/\nsub/g\n"},
      {"not recursive cannot remove the target",
       {"$", "/NotRecursive", "/Y", "/DelRoot"},
       nullptr,
       "\tf\n",
       1,
       "sub/\nsub/g\n"},
      {"missing target is asked about first",
       {"$/none"},
       "y\n",
       Fill(q, "$/none") + "Path not found: [$/none]\n",
       1,
       "f\nsub/\nsub/g\n"},
      {"missing target, silent",
       {"$/none", "/Y", "/Silent"},
       nullptr,
       "",
       1,
       "f\nsub/\nsub/g\n"},
      {"target is a file",
       {"$/f", "/Y"},
       nullptr,
       "Path not found: [$/f]\n",
       1,
       "f\nsub/\nsub/g\n"},
      {"trailing dot",
       {"$/sub/.", "/Y"},
       nullptr,
       "You cannot specify \".\" or \"..\" as the directory name or path.\n",
       2,
       "f\nsub/\nsub/g\n"},
      {"a link as the path empties what it points to, and stays",
       {"$/../L", "/Y", "/DelRoot"},
       nullptr,
       "\tg\n",
       1,
       "f\nsub/\n"},
  };
  // Each case gets a fresh TempDir and tree, so what one case deletes cannot change the next.
  for (const Case& c : cases) {
    TempDir dir(Base());
    std::string target = dir / "T";
    // In the tree spec, a trailing "/" makes a directory and "L->T/sub" a link. L sits beside T,
    // so "$/../L" reaches T/sub through the link, and /DelRoot then cannot remove the target:
    // status 1, L kept, sub emptied.
    MakeTree(dir.path(), {"T/", "T/f", "T/sub/", "T/sub/g", "L->T/sub"});
    std::vector<std::string> args;
    // The expected output is filled the same way at the check below, so messages such as "Path not
    // found: [$/none]" carry the real absolute path.
    for (const std::string& arg : c.args) args.push_back(Fill(arg, target));
    RunResult run = Run(args, c.input);
    EXPECT_EQ(Fill(c.out, target), run.out) << c.name;
    EXPECT_EQ(c.status, run.status) << c.name;
    // Every case, failures included, must leave standard error empty: all messages go to standard
    // output.
    EXPECT_EQ("", run.err) << c.name;
    EXPECT_EQ(c.left, ListTree(target)) << c.name;
  }
}

// The header lines keep the path exactly as given, so "T/" plus "/a" prints "T//a". The target
// itself gets no header, and a directory with no files (a) still gets one. The deeper b follows a,
// and its file "\tf" comes last.
TEST_P(Kestrim, ReportsANestedTreeDepthFirst) {
  TempDir dir(Base());
  MakeTree(dir.path(), {"T/", "T/a/", "T/a/b/", "T/a/b/f"});
  RunResult run = Run({dir / "T/", "/Y", "/DelRoot"}, nullptr);
  EXPECT_EQ(dir / "T//a\n" + dir / "T//a/b\n\tf\n", run.out);
  EXPECT_EQ(0, run.status);
  // Under /DelRoot the target itself is gone, which ListTree reports as "(missing)".
  EXPECT_EQ("(missing)", ListTree(dir / "T"));
}

// Files and subdirectories made in turn, so that most file systems list
// them interleaved: every file's line must come under its own directory's
// line, before any subdirectory's, and every file must be listed once.
TEST_P(Kestrim, ListsEveryFileUnderItsOwnDirectory) {
  // On the local disk a tmpfs is tried as well, so the check runs on two kinds of file system. A
  // tmpfs that cannot be had is simply left out.
  std::vector<std::string> bases = {Base()};
  std::optional<TmpfsDir> tmpfs;
  if (GetParam().server == Server::kNone) {
    tmpfs.emplace();
    if (!tmpfs->path().empty()) bases.push_back(tmpfs->path());
  }
  for (const std::string& base : bases) {
    TempDir dir(base);
    std::vector<std::string> tree = {"T/"};
    // Maps each directory's absolute path to the file names expected under it. It is a multiset,
    // so a file listed twice fails on its second line.
    std::map<std::string, std::multiset<std::string>> files;
    for (int i = 0; i < 6; ++i) {
      std::string n = std::to_string(i);
      std::string sub = "T/d" + n;
      // Level i adds T/fi and T/di holding gi, hi and a subdirectory ei with x. Six rounds give 6
      // files directly under T and 18 below it.
      tree.insert(tree.end(), {"T/f" + n, sub + "/", sub + "/g" + n,
                               sub + "/e" + n + "/", sub + "/h" + n});
      tree.push_back(sub + "/e" + n + "/x");
      files[dir / "T"].insert("f" + n);
      files[dir / sub].insert({"g" + n, "h" + n});
      files[dir / (sub + "/e" + n)].insert("x");
    }
    MakeTree(dir.path(), tree);
    RunResult run = Run({dir / "T", "/Y"}, nullptr);
    EXPECT_EQ(0, run.status) << base;
    std::istringstream lines(run.out);
    std::string line;
    // Lines before any header belong to the target, which never gets a header of its own.
    std::string directory = dir / "T";
    while (std::getline(lines, line)) {
      // Any line not starting with a tab, even an empty one, is taken as a new directory header
      // and must be a directory known to `files`.
      if (line.empty() || line[0] != '\t') {
        directory = line;
        EXPECT_TRUE(files.count(directory) != 0) << base << ": " << line;
        continue;
      }
      auto& here = files[directory];
      // substr(1) drops the tab. A name found is erased, so after the loop every multiset must be
      // empty.
      auto found = here.find(line.substr(1));
      EXPECT_TRUE(found != here.end())
          << base << ": " << line.substr(1) << " under " << directory << "\n"
          << run.out;
      if (found != here.end()) here.erase(found);
    }
    for (const auto& [path, left] : files) {
      EXPECT_TRUE(left.empty()) << base << ": not listed in " << path;
    }
    // Without /DelRoot the target stays, emptied.
    EXPECT_EQ("", ListTree(dir / "T")) << base;
  }
}

// The guard preloaded into every run checks calls only once it has seen
// the target open; a guard blind to the way the program opens it passes
// every test while checking nothing.
TEST_P(Kestrim, RunsUnderAPathGuardThatSeesTheTargetOpen) {
  TempDir dir(Base());
  MakeTree(dir.path(), {"T/", "T/f", "T/sub/", "T/sub/g"});
  TempDir reports;
  std::string report = reports / "report";
  // The prefix sets KESTRIM_GUARD_REPORT through env for the guard, which writes "armed" to the
  // file once it has seen the target open. A status of kPathGuardStatus (97) would mean it refused
  // a call.
  RunResult run =
      Run({dir / "T"}, "y\n", {"env", "KESTRIM_GUARD_REPORT=" + report});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", ListTree(dir / "T"));
  EXPECT_EQ("armed\n", ReadFile(report));
}

TEST_P(Kestrim, FailsWhenAFileStaysEvenWhenSilent) {
  // Both the root check and the failed-chattr check skip rather than fail, since neither is the
  // program's fault.
  if (!IsRoot()) GTEST_SKIP() << "chattr +i needs root";
  TempDir dir(Base());
  MakeTree(dir.path(), {"T/", "T/sub/", "T/sub/stuck"});
  if (!Shell("chattr +i '" + dir / "T/sub/stuck" + "'")) {
    GTEST_SKIP() << "this file system has no immutable attribute";
  }
  // /Silent hides the failure message, but the status must still say 1.
  RunResult run = Run({dir / "T", "/Y", "/Silent"}, nullptr);
  EXPECT_EQ("", run.out);
  EXPECT_EQ(1, run.status);
  // Only the stuck file and its directory stay; the run removes everything else it can.
  EXPECT_EQ("sub/\nsub/stuck\n", ListTree(dir / "T"));
}

TEST_P(Kestrim, AsAnUnprivilegedUser) {
  if (GetParam().server == Server::kSshfs) {
    GTEST_SKIP() << "through sshfs the server checks permissions as the user "
                    "it logged in as (root), and without allow_other no other "
                    "user can reach the mount at all";
  }
  if (!CanSwitchUsers()) {
    GTEST_SKIP() << "needs root, and setpriv to switch to another user";
  }
  TempDir dir(Base());
  // The build may sit where that user cannot reach (a clone in a 0700 home
  // or mktemp -d), so the user runs copies from a folder it can.
  TempDir bin;
  // Copies of the binaries in `bin` are run, so the user needs to reach only that folder.
  Programs copies = CopiesIn(bin.path());
  MakeTree(dir.path(), {"Own/", "Own/locked/", "Own/locked/f", "Theirs/",
                        "Theirs/locked/", "Theirs/locked/g"});
  // Own goes to the other user through GiveToNobody, and Theirs through chown. Theirs/locked stays
  // with the test's own user at 0700, while Own/locked is set to mode 0.
  ASSERT_TRUE(GiveToNobody(dir / "Own"));
  ASSERT_TRUE(Shell("chown 65534 '" + dir / "Theirs" + "'"));
  ::chmod((dir / "Own/locked").c_str(), 0);
  ::chmod((dir / "Theirs/locked").c_str(), 0700);
  // Its own unreadable directory is made deletable; someone else's is not.
  RunResult own = Run({dir / "Own", "/Y"}, nullptr, kAsNobody, copies);
  // The header for locked is printed, then its file, and the run ends with status 0: the run could
  // open its own mode-0 directory.
  EXPECT_EQ(dir / "Own/locked\n\tf\n", own.out);
  EXPECT_EQ(0, own.status);
  EXPECT_EQ("", ListTree(dir / "Own"));
  RunResult theirs = Run({dir / "Theirs", "/Y"}, nullptr, kAsNobody, copies);
  // For a directory it cannot enter, the header is printed followed by "Path not found" for that
  // same path, with status 1. The contents stay.
  EXPECT_EQ(dir / "Theirs/locked\nPath not found: [" + dir / "Theirs/locked]\n",
            theirs.out);
  EXPECT_EQ(1, theirs.status);
  EXPECT_EQ("locked/\nlocked/g\n", ListTree(dir / "Theirs"));
}

// Makes the deepest chain of directories "d" below `target` whose paths fit,
// with a file "f" in the last; returns how many levels it has: about a
// thousand, fewer the longer `target` is (on a FUSE mount, some 998).
int MakeDeepestChain(const std::string& target) {
  // Each round adds "/d" while the chain plus a final "/f" would still fit in 2047 characters. For
  // a 47-character target, the loop runs for lengths 47, 49, up to 2043, giving 999 levels. The
  // path is 2045 long, and 2047 with "/f".
  std::string chain = target;
  int levels = 0;
  // Each level adds "/d"; the file in the deepest needs "/f" more.
  while (chain.size() + 4 <= 2047) {
    chain += "/d";
    ++levels;
  }
  // A failed mkdir or touch returns 0, which the callers' ASSERT_GT(..., 990) turns into a
  // failure.
  if (!Shell("mkdir -p '" + chain + "' && touch '" + chain + "/f'")) return 0;
  return levels;
}

TEST_P(Kestrim, EmptiesTheDeepestTreeThatFitsWithTheDefaultDescriptorLimit) {
  TempDir dir(Base());
  ASSERT_GT(MakeDeepestChain(dir / "T"), 990);
  // prlimit sets a soft limit of 1024 open files and a hard limit of 4096. The run must empty a
  // chain of about a thousand levels under that soft limit.
  RunResult run = Run({dir / "T", "/Y", "/Silent"}, nullptr,
                      {"prlimit", "--nofile=1024:4096", "--"});
  EXPECT_EQ("", run.out);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", ListTree(dir / "T"));
}

// Sorted so that output can be compared whatever order the entries were deleted in. A name with a
// newline splits into two lines, which is why "\tnew" and "line" are expected apart.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_P(Kestrim, DeletesOddNamesAndSpecialFilesWithoutOpeningThem) {
  if (GetParam().server == Server::kSshfs) {
    GTEST_SKIP() << "sftp cannot make fifos, sockets or device nodes";
  }
  TempDir dir(Base());
  // The names hold spaces, format specifiers, a leading dash, a backslash, non-UTF-8 bytes and a
  // newline. A trailing "|" makes "fifo" a fifo, as its expected line shows.
  MakeTree(dir.path(), {"T/", "T/a b", "T/%s%n%x", "T/-rf", "T/back\\slash",
                        "T/caf\xc3\xa9\xff", "T/new\nline", "T/fifo|"});
  std::string socket_path = dir / "T/socket";
  // A bound Unix socket leaves a socket file in T. The path must fit sun_path, checked before
  // strcpy, and the descriptor is closed only after the run.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(0,
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  std::vector<std::string> expected = {
      "\ta b", "\t%s%n%x", "\t-rf",  "\tback\\slash", "\tcaf\xc3\xa9\xff",
      "\tnew", "line",     "\tfifo", "\tsocket"};
  // A device node that would block or act if it were opened.
  if (IsRoot() &&
      ::mknod((dir / "T/tty").c_str(), S_IFCHR | 0600, makedev(5, 0)) == 0) {
    // The tty line is expected only if mknod worked, which needs root.
    expected.push_back("\ttty");
  }
  RunResult run = Run({dir / "T", "/Y"}, nullptr);
  ::close(fd);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, Lines(run.out));
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", ListTree(dir / "T"));
}

// Run from inside W/sub, so that a path that wrongly passed could only ever
// reach W.
TEST_P(Kestrim, TakesARelativePathButNotOneThatEndsInDots) {
  TempDir dir(Base());
  // The working directory is saved and changed back at the end, so later tests start where they
  // did before.
  char saved[4096];
  ASSERT_NE(nullptr, ::getcwd(saved, sizeof saved));
  MakeTree(dir.path(), {"W/", "W/keep", "W/sub/"});
  // From W/sub, "../../T" reaches dir/T, and "../" or "./" would name W or W/sub. Refused paths
  // must end in status 2 and leave W and T alone.
  ASSERT_EQ(0, ::chdir((dir / "W/sub").c_str()));
  const std::string refused =
      "You cannot specify \".\" or \"..\" as the directory name or path.\n";
  struct Case {
    const char* path;
    std::string out;
    int status;
  } cases[] = {
      {"../../T", "../../T/sub\n\tf\n", 0},
      {"./../../T/", "./../../T//sub\n\tf\n", 0},
      {"../", refused, 2},
      {"./", refused, 2},
      {"./.", refused, 2},
      {"../../T/sub/..", refused, 2},
      {"../../T/.", refused, 2},
  };
  for (const Case& c : cases) {
    // T is remade for every case and removed after it, so each case meets the same tree whether or
    // not the previous one deleted it.
    MakeTree(dir.path(), {"T/", "T/sub/", "T/sub/f"});
    RunResult run = Run({c.path, "/Y", "/DelRoot"}, nullptr);
    EXPECT_EQ(c.out, run.out) << c.path;
    EXPECT_EQ(c.status, run.status) << c.path;
    // W holds "keep" and sub, and must be unchanged after every case, refused or not.
    EXPECT_EQ("keep\nsub/\n", ListTree(dir / "W")) << c.path;
    // An accepted path removes T under /DelRoot, giving "(missing)". A refused one leaves T as
    // made.
    EXPECT_EQ(c.status == 0 ? "(missing)" : "sub/\nsub/f\n",
              ListTree(dir / "T"))
        << c.path;
    Shell("rm -rf '" + dir / "T" + "'");
  }
  ASSERT_EQ(0, ::chdir(saved));
}

TEST_P(Kestrim, Deletes200000EntriesInOneDirectoryWithALineEach) {
  if (GetParam().server != Server::kNone) {
    GTEST_SKIP() << "some 800,000 round trips through FUSE would take "
                    "minutes";
  }
  TempDir dir(Base());
  MakeTree(dir.path(), {"T/"});
  // The 200000 files are made through one descriptor on T with openat, faster than one MakeTree
  // entry each.
  int root = ::open((dir / "T").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root, 0);
  for (int i = 0; i < 200000; ++i) {
    int fd =
        ::openat(root, std::to_string(i).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << i;
    ::close(fd);
  }
  ::close(root);
  RunResult run = Run({dir / "T", "/Y"}, nullptr);
  EXPECT_EQ(0, run.status);
  // Every file sits directly in the target, so the output has no header. There must be exactly one
  // tab-indented line per file and no "Failed".
  EXPECT_EQ(200000, std::count(run.out.begin(), run.out.end(), '\n'));
  EXPECT_EQ(200000, std::count(run.out.begin(), run.out.end(), '\t'));
  EXPECT_EQ(std::string::npos, run.out.find("Failed"));
  EXPECT_EQ("", ListTree(dir / "T"));
}

// Builds the same tree every time: directories large enough for queued
// deletion, small ones, links, a fifo, and (as root) files that cannot be
// deleted in the middle of a large directory.
void MakeMixedTree(const std::string& target) {
  // "" makes `target` itself. A link to /etc checks that the link is removed without anything it
  // points to being touched.
  std::vector<std::string> tree = {
      "", "small/", "small/a", "small/b", "big/", "big/nested/", "link->/etc"};
  for (int i = 0; i < 300; ++i) tree.push_back("f" + std::to_string(i));
  for (int i = 0; i < 100; ++i) tree.push_back("big/g" + std::to_string(i));
  for (int i = 0; i < 40; ++i)
    tree.push_back("big/nested/h" + std::to_string(i));
  tree.push_back("big/fifo|");
  MakeTree(target, tree);
  if (IsRoot()) {
    // As root, one immutable file at the top and one in the large directory "big", which ListTree
    // then expects to find left behind.
    Shell("chattr +i '" + target + "/f150' '" + target + "/big/g60'");
  }
}

// On a tmpfs, so that the tree made for each way lists alike.
TEST(Deletions, QueuedAndSynchronousActAndPrintAlike) {
  TmpfsDir dir;
  if (dir.path().empty()) GTEST_SKIP() << "no tmpfs to be had here";
  std::string target = dir / "T";
  // Index 1, Synchronous, is the reference the other three ways are compared with.
  RunResult runs[4];
  std::string left[4];
  Deletions ways[4] = {Deletions::kQueued, Deletions::kSynchronous,
                       Deletions::kQueuedDirectories, Deletions::kWorkers};
  for (int i = 0; i < 4; ++i) {
    MakeMixedTree(target);
    runs[i] = RunKestrim(ways[i], {target, "/Y"}, nullptr);
    left[i] = ListTree(target);
    // The immutable bits are cleared before rm, so the next way starts from a tree built the same
    // way.
    Shell("chattr -R -i '" + target + "'; rm -rf '" + target + "'");
  }
  for (int i : {0, 2, 3}) {
    EXPECT_EQ(runs[1].out, runs[i].out) << "way " << i;
    EXPECT_EQ(runs[1].status, runs[i].status) << "way " << i;
    EXPECT_EQ(left[1], left[i]) << "way " << i;
    EXPECT_EQ("", runs[i].err) << "way " << i;
  }
  // 300 top-level files, 2 in small, 100 in big, 40 in big/nested, the fifo, the link, and 3
  // header lines for small, big and big/nested: 447 lines. The two failures are still one line
  // each.
  EXPECT_EQ(std::count(runs[0].out.begin(), runs[0].out.end(), '\n'),
            300 + 2 + 100 + 40 + 1 + 1 + 3);
  if (IsRoot()) {
    EXPECT_EQ(1, runs[0].status);
    // A failure is printed on the file's own line as "\tname - Failed!" and makes the status 1.
    EXPECT_NE(std::string::npos, runs[0].out.find("\tf150 - Failed!\n"));
    EXPECT_NE(std::string::npos, runs[0].out.find("\tg60 - Failed!\n"));
    // big/nested goes, but big stays because of g60. Only the two immutable files remain with
    // their directory.
    EXPECT_EQ("big/\nbig/g60\nf150\n", left[0]);
  }
}

// The run is asked about one directory; while the question waits, its path
// is swapped for a link to another directory. The one asked about is the one
// emptied, the other is untouched, and under /DelRoot the link stays.
TEST_P(Kestrim, EmptiesTheDirectoryConfirmedEvenWhenItsPathIsSwapped) {
  if (GetParam().server == Server::kSshfs) {
    GTEST_SKIP() << "sshfs as it comes will not read back a link to an "
                    "absolute path (EPERM), so what is left cannot be checked";
  }
  for (bool del_root : {false, true}) {
    TempDir dir(Base());
    MakeTree(dir.path(), {"T/", "T/f", "other/", "other/keep"});
    std::vector<std::string> args = {dir / "T"};
    if (del_root) args.push_back("/DelRoot");
    // RunAnswering waits until the output shows "[Y/N]? :", runs the callback (its int is unused
    // here), then answers "y\n". The rename and symlink happen between question and answer.
    RunResult run = RunAnswering(
        Command(args), "[Y/N]? :",
        [&](int) {
          ::rename((dir / "T").c_str(), (dir / "moved").c_str());
          ::symlink((dir / "other").c_str(), (dir / "T").c_str());
        },
        "y\n");
    // The listing shows f under the original path, now found in "moved". The question shows the
    // path as typed.
    EXPECT_EQ(Fill(kQuestion, dir / "T") + "\tf\n", run.out) << del_root;
    // With /DelRoot the link at T cannot stand for the directory asked about, so the run ends with
    // status 1. Without it the run ends with 0.
    EXPECT_EQ(del_root ? 1 : 0, run.status) << del_root;
    EXPECT_EQ("", run.err) << del_root;
    // "moved" is emptied but stays, "other/keep" is untouched, and the link T remains.
    EXPECT_EQ("T->" + dir / "other" + "\nmoved/\nother/\nother/keep\n",
              ListTree(dir.path()))
        << del_root;
  }
}

// The same swap for a link to the root directory, inside a throwaway root
// made with chroot so that nothing real is at stake.
TEST(Target, ASwapForALinkToTheRootEmptiesOnlyTheDirectoryConfirmed) {
  if (!IsRoot()) GTEST_SKIP() << "chroot needs root";
  TempDir jail;
  // Inside the jail the target is /att/dir. "keep" and the copied program and libraries would go
  // too if the swapped-in link to "/" were followed.
  MakeTree(jail.path(), {"att/", "att/dir/", "att/dir/f", "keep", "proc/"});
  // The program and the libraries it loads, at the same paths inside.
  ASSERT_TRUE(Shell("cp '" KESTRIM_BINARY "' '" + jail / "kestrim" +
                    "' && ldd '" KESTRIM_BINARY
                    "' | grep -o '/[^ ]*' | xargs -I{} cp --parents {} '" +
                    jail.path() + "'"));
  // Taken before proc is mounted and compared after it is detached, so proc's own entries never
  // show in either listing.
  std::string before = ListTree(jail.path());
  // The sanitizers read the process's maps.
  if (::mount("proc", (jail / "proc").c_str(), "proc", 0, nullptr) != 0) {
    // The skip comes only after the binaries were copied; TempDir jail goes with the test either
    // way.
    GTEST_SKIP() << "cannot mount proc here: " << std::strerror(errno);
  }
  RunResult run = RunAnswering(
      {"chroot", jail.path(), "/kestrim", "/att/dir", "/DelRoot"}, "[Y/N]? :",
      [&](int) {
        ::rename((jail / "att/dir").c_str(), (jail / "att/moved").c_str());
        ::symlink("/", (jail / "att/dir").c_str());
      },
      "y\n");
  ::umount2((jail / "proc").c_str(), MNT_DETACH);
  std::string after = ListTree(jail.path());
  EXPECT_EQ(Fill(kQuestion, "/att/dir") + "\tf\n", run.out);
  EXPECT_EQ(1, run.status) << run.err;
  std::string expected = before;
  // The only expected change is that att/dir becomes a link to "/" and att/moved is left empty.
  // Everything else in the jail must be as it was.
  expected.replace(expected.find("att/dir/\natt/dir/f\n"),
                   std::strlen("att/dir/\natt/dir/f\n"),
                   "att/dir->/\natt/moved/\n");
  EXPECT_EQ(expected, after);
}

TEST_P(Kestrim, ShowsControlCharactersAsQuestionMarksOnlyOnATerminal) {
  // This only checks that a pseudo-terminal can be had before the cases ask RunProgram for
  // Output::kTerminal.
  int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0) GTEST_SKIP() << "no pseudo-terminal here";
  ::close(terminal);
  TempDir dir(Base());
  // One entry per directory, so that the order of the lines is fixed.
  const std::string target = dir / "T\x01";
  // Each level holds a single entry, so the order of the output lines is fixed. The names carry
  // escape sequences, a BEL and a carriage return.
  MakeTree(dir.path(), {"T\x01/", "T\x01/sub\x1b[2J/",
                        "T\x01/sub\x1b[2J/e\x1b]0;pwned\x07\x1b[31mred\rX"});
  // On a terminal the \x01 in the target prints as "?". Piped output keeps every byte.
  const std::string shown = dir / "T?";
  struct Case {
    const char* name;
    Output output;
    std::vector<std::string> args;
    const char* input;
    std::string out;
    int status;
  } cases[] = {
      {"missing path on a terminal",
       Output::kTerminal,
       {target + "/caf\xc3\xa9\xc2\x85\x9b", "/Y"},
       nullptr,
       "Path not found: [" + shown + "/caf\xc3\xa9??]\n",
       1},
      {"bad switch on a terminal",
       Output::kTerminal,
       {target, "/\x1b[31m"},
       nullptr,
       "[/?[31m] is not a valid parameter\n",
       2},
      {"to a pipe, every byte as it is",
       Output::kPipe,
       {target, "/Y"},
       nullptr,
       target + "/sub\x1b[2J\n\te\x1b]0;pwned\x07\x1b[31mred\rX\n",
       0},
      {"on a terminal",
       Output::kTerminal,
       {target},
       "y\n",
       Fill(kQuestion, shown) + shown + "/sub?[2J\n\te?]0;pwned??[31mred?X\n",
       0},
  };
  for (const Case& c : cases) {
    // Remade before each case, since the cases that delete empty it.
    MakeTree(dir.path(), {"T\x01/", "T\x01/sub\x1b[2J/",
                          "T\x01/sub\x1b[2J/e\x1b]0;pwned\x07\x1b[31mred\rX"});
    RunResult run = RunProgram(Command(c.args), c.input, c.output);
    EXPECT_EQ(c.out, run.out) << c.name;
    EXPECT_EQ(c.status, run.status) << c.name;
    EXPECT_EQ("", run.err) << c.name;
  }
  // After the last case, which deletes, the target is empty.
  EXPECT_EQ("", ListTree(target));
}

TEST_P(Kestrim, AListingThatCannotBeWrittenFailsTheRunOnceItIsDone) {
  // The message the program writes to standard error when writing to standard output failed for
  // lack of space.
  const std::string full = "kestrim: write error: No space left on device\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* input;
    int status;
    std::string err;
  } cases[] = {
      {"without the question", {"$", "/Y"}, nullptr, 1, full},
      {"with the question", {"$"}, "y\n", 1, full},
      {"declined", {"$"}, "n\n", 1, full},
      {"silent writes nothing", {"$", "/Y", "/Silent"}, nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    TempDir dir(Base());
    MakeTree(dir.path(), {"T/", "T/f", "T/sub/", "T/sub/g"});
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(Fill(arg, dir / "T"));
    // Standard output goes to /dev/full, so every write to it fails. Even a declined run fails,
    // because the question itself could not be written.
    RunResult run =
        RunProgram(Command(args), c.input, Output::kPipe, "/dev/full");
    EXPECT_EQ(c.status, run.status) << c.name;
    EXPECT_EQ(c.err, run.err) << c.name;
    // Deletion still goes ahead when the listing cannot be written, and the failure shows only in
    // the status and on standard error. Only the declined case keeps the tree.
    EXPECT_EQ(std::string(c.name) == "declined" ? "f\nsub/\nsub/g\n" : "",
              ListTree(dir / "T"))
        << c.name;
  }
}

// With the stack limit fixed at 1 MiB the deepest tree cannot be walked
// whole: the level that does not fit is left and reported, never a crash.
// Where the limit may be raised, it is, and the whole tree goes.
TEST_P(Kestrim, ADeepTreeUnderASmallStackIsLeftWhereItDoesNotFit) {
  if (GetParam().server != Server::kNone) {
    GTEST_SKIP() << "the stack's limit is the program's own; through a mount "
                    "its 1,000 levels cost only round trips, and the deepest "
                    "tree case runs there";
  }
  struct Case {
    const char* limit;
    int status;
    bool emptied;
  } cases[] = {
      {"--stack=1048576:1048576", 1, false},
      {"--stack=1048576:unlimited", 0, true},
  };
  for (const Case& c : cases) {
    TempDir dir(Base());
    ASSERT_GT(MakeDeepestChain(dir / "T"), 990);
    RunResult run = Run({dir / "T", "/Y"}, nullptr, {"prlimit", c.limit, "--"});
    EXPECT_EQ(c.status, run.status) << c.limit;
    // Only the first 200 characters are compared, to keep a failure's message short.
    EXPECT_EQ("", run.err.substr(0, 200)) << c.limit;
    EXPECT_EQ(std::string::npos, run.out.find("Path not found")) << c.limit;
    // The level that did not fit is reported as a plain "\td - Failed!" line, never "Path not
    // found".
    std::string::size_type failed = run.out.find("\td - Failed!\n");
    EXPECT_EQ(c.emptied, failed == std::string::npos) << c.limit;
    if (!c.emptied && failed != std::string::npos) {
      // Only that one entry is reported, as the last line.
      EXPECT_EQ(run.out.size(), failed + std::strlen("\td - Failed!\n"));
      EXPECT_NE("", ListTree(dir / "T"));
    }
    if (c.emptied) {
      EXPECT_EQ("", ListTree(dir / "T")) << c.limit;
    }
  }
}

}  // namespace
