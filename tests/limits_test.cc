// What the process is allowed, and who reads its output, must not change
// what is deleted or what the status says: few descriptors, no kernel
// workers for the ring, a reader that leaves early.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kestrim_command.h"
#include "tests/temp_tree.h"

namespace {

const Deletions kEveryWay[] = {Deletions::kQueued, Deletions::kSynchronous,
                               Deletions::kQueuedDirectories};

const char* NameOf(Deletions way) {
  switch (way) {
    case Deletions::kQueued:
      return "files slow";
    case Deletions::kSynchronous:
      return "synchronous";
    case Deletions::kQueuedDirectories:
      return "directories slow";
    case Deletions::kWorkers:
      return "by workers";
  }
  return "";
}

// A prefix that starts the rest of the command line with descriptors 3 to
// `last` open, as a parent that leaks them would.
std::vector<std::string> Inheriting(int last) {
  return {"bash", "-c",
          "for ((i = 3; i <= " + std::to_string(last) +
              "; i++)); do eval \"exec $i</dev/null\"; done; exec \"$@\"",
          "inherit"};
}

// A chain of `levels` directories "d" below `root`/T, with a file in each;
// false when it cannot be made.
bool MakeChain(const std::string& root, int levels) {
  if (::mkdir((root + "/T").c_str(), 0755) != 0) return false;
  int dir = ::open((root + "/T").c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < levels && dir >= 0; ++level) {
    int below = ::mkdirat(dir, "d", 0755) == 0
                    ? ::openat(dir, "d", O_RDONLY | O_DIRECTORY)
                    : -1;
    ::close(dir);
    dir = below;
    if (dir >= 0) ::close(::openat(dir, "f", O_CREAT | O_WRONLY, 0644));
  }
  if (dir < 0) return false;
  ::close(dir);
  return true;
}

// Makes `root`/T with `directories` subdirectories of `files` files each.
void MakeDirectoriesOfFiles(const std::string& root, int directories,
                            int files) {
  std::vector<std::string> tree = {"T/"};
  for (int d = 0; d < directories; ++d) {
    std::string directory = "T/d" + std::to_string(d) + "/";
    tree.push_back(directory);
    for (int f = 0; f < files; ++f) {
      tree.push_back(directory + "f" + std::to_string(f));
    }
  }
  MakeTree(root, tree);
}

// Every tree whose paths fit is emptied whatever its depth, with only a few
// descriptors to spare: directories the walk is below let theirs go, and it
// has them again on the way back.
TEST(Limits, AnyDepthIsEmptiedWithFewDescriptors) {
  struct Case {
    const char* name;
    int levels;
    std::vector<std::string> prefix;
  } cases[] = {
      // The deepest chain whose paths fit, "T/d/d/...".
      {"ulimit -n 1024", 1022, {"prlimit", "--nofile=1024:1024", "--"}},
      {"32 descriptors", 300, {"prlimit", "--nofile=32:32", "--"}},
      {"995 inherited of 1024", 300, {"prlimit", "--nofile=1024:1024", "--"}},
  };
  TempDir dir;
  char saved[4096];
  ASSERT_NE(nullptr, ::getcwd(saved, sizeof saved));
  // A relative path leaves the most room for depth.
  ASSERT_EQ(0, ::chdir(dir.path().c_str()));
  for (const Case& c : cases) {
    std::vector<std::string> prefix = c.prefix;
    if (std::strcmp(c.name, "995 inherited of 1024") == 0) {
      for (const std::string& part : Inheriting(997)) prefix.push_back(part);
    }
    for (Deletions way : kEveryWay) {
      std::string label = std::string(c.name) + ", " + NameOf(way);
      ASSERT_TRUE(MakeChain(dir.path(), c.levels)) << label;
      RunResult run = RunKestrim(way, {"T", "/Y"}, nullptr, prefix);
      EXPECT_EQ(0, run.status) << label;
      EXPECT_EQ("", run.err) << label;
      EXPECT_EQ(std::string::npos, run.out.find("Path not found")) << label;
      EXPECT_EQ(std::string::npos, run.out.find("Failed")) << label;
      EXPECT_EQ(std::string::npos, run.out.find("\n\n")) << label;
      // A line for every directory and every file, each exactly once.
      EXPECT_EQ(static_cast<std::size_t>(2 * c.levels),
                static_cast<std::size_t>(
                    std::count(run.out.begin(), run.out.end(), '\n')))
          << label;
      EXPECT_EQ("", ListTree(dir / "T").substr(0, 100)) << label;
      Shell("rm -rf T");
    }
  }
  ASSERT_EQ(0, ::chdir(saved));
}

// A directory of 3,000 files with long names, then three chains of 60
// directories, then 1,000 files more, in `root`/T/big: the chains need more
// descriptors than 20 allow, so the walk lets go of big's while it is in
// them, with most of big still unread.
void MakeBigDirectoryWithChains(const std::string& root) {
  std::string big = root + "/T/big";
  ASSERT_EQ(0, ::mkdir((root + "/T").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(big.c_str(), 0755));
  std::string padding(90, 'x');
  for (int f = 0; f < 3000; ++f) {
    std::string name = big + "/" + padding + std::to_string(100000 + f);
    ::close(::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
  for (int chain = 0; chain < 3; ++chain) {
    std::string path = big + "/chain" + std::to_string(chain);
    for (int level = 0; level < 60; ++level, path += "/d") {
      ASSERT_EQ(0, ::mkdir(path.c_str(), 0755)) << path;
    }
  }
  for (int f = 0; f < 1000; ++f) {
    std::string name = big + "/late" + std::to_string(f);
    ::close(::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
}

// Where `kind` of file system can be had for a test, mounted over a fresh
// directory and taken down after; empty when it cannot.
class Mounted {
 public:
  explicit Mounted(const std::string& kind) {
    if (::geteuid() != 0) return;
    if (kind == "ramfs") {
      if (::mount("kestrim-test", dir_.path().c_str(), "ramfs", 0, nullptr) ==
          0) {
        mounts_ = {dir_.path()};
        path_ = dir_.path();
      }
    } else if (kind == "overlay") {
      // The tree is made in the lower layer before the overlay is mounted,
      // so that every directory the walk empties is merged from both.
      for (const char* part : {"lower", "upper", "work", "merged"}) {
        ::mkdir((dir_ / part).c_str(), 0755);
      }
      lower_ = dir_ / "lower";
    }
  }
  ~Mounted() {
    for (const std::string& mount : mounts_) ::umount2(mount.c_str(), 0);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  // Where to make the tree: the lower layer of an overlay, else the mount.
  std::string Base() const { return lower_.empty() ? path_ : lower_; }
  // Mounts the overlay over what was made; where the tree is then.
  std::string Mount() {
    if (lower_.empty()) return path_;
    std::string options = "lowerdir=" + lower_ +
                          ",upperdir=" + (dir_ / "upper") +
                          ",workdir=" + (dir_ / "work");
    if (::mount("overlay", (dir_ / "merged").c_str(), "overlay", 0,
                options.c_str()) != 0) {
      return "";
    }
    mounts_ = {dir_ / "merged"};
    return dir_ / "merged";
  }

 private:
  TempDir dir_;
  std::string path_;
  std::string lower_;
  std::vector<std::string> mounts_;
};

// Where a directory's read position counts entries (ramfs, overlayfs, and
// any FUSE server may), one let go and reopened would seek past entries never
// read once others before them are deleted. Nothing is ever skipped: on
// every file system the tree is emptied, with status 0.
TEST(Limits, NoEntryIsSkippedWhereDescriptorsAreLetGo) {
  for (const char* kind : {"disk", "tmpfs", "ramfs", "overlay", "slowfs"}) {
    for (Deletions way : {Deletions::kQueued, Deletions::kSynchronous}) {
      std::string label = std::string(kind) + ", " + NameOf(way);
      std::string kind_name = kind;
      TempDir disk;
      TmpfsDir tmpfs;
      Mounted mounted(kind_name);
      std::optional<SlowfsMount> slowfs;
      std::string base = disk.path();
      if (kind_name == "tmpfs") base = tmpfs.path();
      if (kind_name == "ramfs" || kind_name == "overlay") {
        base = mounted.Base();
      }
      if (kind_name == "slowfs") {
        slowfs.emplace(SLOWFS, "--delay-ms=0");
        base = slowfs->path();
      }
      if (base.empty()) {
        std::printf("skipped %s: it cannot be mounted here\n", label.c_str());
        continue;
      }
      MakeBigDirectoryWithChains(base);
      if (kind_name == "overlay") base = mounted.Mount();
      ASSERT_FALSE(base.empty()) << label << ": the overlay did not mount";
      RunResult run = RunKestrim(way, {base + "/T", "/Y", "/Silent"}, nullptr,
                                 {"prlimit", "--nofile=20:20", "--"});
      EXPECT_EQ(0, run.status) << label;
      EXPECT_EQ("", run.err) << label;
      EXPECT_EQ("", ListTree(base + "/T").substr(0, 200)) << label;
    }
  }
}

// Some kernels and container filters refuse calls the program can do
// without: statx (before Linux 4.11, or denied), where looks go to fstatat;
// io_uring_enter failing with EINTR every time, where the ring is given up
// rather than tried forever. The tree is emptied and listed as anywhere else.
TEST(Limits, RefusedCallsChangeNothingButHowItIsDone) {
  const char* refusals[] = {"statx=ENOSYS", "statx=EPERM",
                            "io_uring_enter=EINTR"};
  for (const char* refusal : refusals) {
    for (Deletions way : {Deletions::kQueued, Deletions::kSynchronous}) {
      std::string label = std::string(refusal) + ", " + NameOf(way);
      TempDir dir;
      MakeDirectoriesOfFiles(dir.path(), 10, 200);
      MakeTree(dir.path(), {"T/f", "T/a/", "T/a/g", "T/a/b/", "T/a/b/h"});
      // An endless loop is ended, and fails the test, within a minute.
      RunResult run = RunKestrim(
          way, {dir / "T", "/Y", "/DelRoot"}, nullptr,
          {"timeout", "-s", "KILL", "60", REFUSE_CALLS, refusal, "--"});
      EXPECT_EQ(0, run.status) << label;
      EXPECT_EQ("", run.err) << label;
      EXPECT_EQ(std::string::npos, run.out.find("Failed")) << label;
      EXPECT_EQ(static_cast<std::size_t>(10 * 201 + 5),
                static_cast<std::size_t>(
                    std::count(run.out.begin(), run.out.end(), '\n')))
          << label;
      EXPECT_EQ("(missing)", ListTree(dir / "T")) << label;
    }
  }
}

// Without statx, a mount point is told by its device, and still never
// entered.
TEST(Limits, WithoutStatxAMountPointIsStillNotEntered) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  MakeTree(dir.path(), {"T/", "T/f", "T/mnt/"});
  if (::mount("kestrim-test", (dir / "T/mnt").c_str(), "tmpfs", 0, nullptr) !=
      0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  MakeTree(dir.path(), {"T/mnt/keep"});
  RunResult run = RunKestrim(Deletions::kSynchronous, {dir / "T", "/Y"},
                             nullptr, {REFUSE_CALLS, "statx=ENOSYS", "--"});
  std::string left = ListTree(dir / "T");
  ::umount2((dir / "T/mnt").c_str(), MNT_DETACH);
  // In whichever order the disk lists the two.
  EXPECT_EQ("\tf\n\tmnt - Failed!\n", SortedLines(run.out));
  EXPECT_EQ(1, run.status);
  EXPECT_EQ("mnt/\nmnt/keep\n", left);
}

// Where the kernel may start no worker for the ring (a process limit, a
// pids cgroup, which binds root too), it hands queued operations back
// cancelled; they are done on the spot, and nothing is called failed.
TEST(Limits, WorkTheKernelCancelsIsDoneOnTheSpot) {
  if (!CanSwitchUsers()) GTEST_SKIP() << "needs root and setpriv";
  TempDir dir;
  TempDir bin;
  Programs copies = CopiesIn(bin.path());
  for (Deletions way : {Deletions::kQueued, Deletions::kQueuedDirectories}) {
    MakeDirectoriesOfFiles(dir.path(), 30, 31);
    ASSERT_TRUE(GiveToNobody(dir / "T"));
    // The leak checker of a sanitized build needs a thread of its own at
    // exit, which the limit forbids.
    std::vector<std::string> prefix = {"env", "ASAN_OPTIONS=detect_leaks=0"};
    prefix.insert(prefix.end(), kAsNobody.begin(), kAsNobody.end());
    prefix.insert(prefix.end(), {"prlimit", "--nproc=1", "--"});
    RunResult run = RunKestrim(way, {dir / "T", "/Y"}, nullptr, prefix, copies);
    EXPECT_EQ(0, run.status) << NameOf(way);
    EXPECT_EQ("", run.err) << NameOf(way);
    EXPECT_EQ(std::string::npos, run.out.find("Failed")) << NameOf(way);
    EXPECT_EQ(30u * 32u, static_cast<std::size_t>(
                             std::count(run.out.begin(), run.out.end(), '\n')))
        << NameOf(way);
    EXPECT_EQ("", ListTree(dir / "T")) << NameOf(way);
    ::rmdir((dir / "T").c_str());
  }
}

// The same as root, in a pids cgroup that allows the program no other
// thread, where the machine has one to give.
TEST(Limits, WorkTheKernelCancelsInAPidsCgroupIsDoneOnTheSpot) {
  if (!IsRoot()) GTEST_SKIP() << "making a cgroup needs root";
  std::string group;
  for (const char* base : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
    std::string candidate =
        std::string(base) + "/kestrim-test-" + std::to_string(::getpid());
    if (::mkdir(candidate.c_str(), 0755) != 0) continue;
    if (Shell("echo 1 > '" + candidate + "/pids.max'")) {
      group = candidate;
      break;
    }
    ::rmdir(candidate.c_str());
  }
  if (group.empty()) GTEST_SKIP() << "no pids cgroup can be made here";
  TempDir dir;
  std::vector<std::string> tree = {"T/"};
  for (int f = 0; f < 300; ++f) tree.push_back("T/f" + std::to_string(f));
  MakeTree(dir.path(), tree);
  RunResult run = RunKestrim(
      Deletions::kQueued, {dir / "T", "/Y"}, nullptr,
      {"env", "ASAN_OPTIONS=detect_leaks=0", "sh", "-c",
       "echo $$ > '" + group + "/cgroup.procs' && exec \"$@\"", "in-group"});
  ::rmdir(group.c_str());
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.err);
  EXPECT_EQ(std::string::npos, run.out.find("Failed"));
  EXPECT_EQ("", ListTree(dir / "T"));
}

// A reader that leaves early, as `| head -1` does, does not take back the
// deletion the user asked for: the run finishes it, says once that its
// output could not be written, and exits with 1.
TEST(Limits, AReaderThatGoesAwayDoesNotStopTheDeletion) {
  struct Case {
    const char* reader;
  } cases[] = {{"head -1"}, {"head -c 20000"}, {"true"}};
  for (const Case& c : cases) {
    for (Deletions way : {Deletions::kQueued, Deletions::kSynchronous}) {
      std::string label = std::string(c.reader) + ", " + NameOf(way);
      TempDir dir;
      MakeDirectoriesOfFiles(dir.path(), 20, 1000);
      std::string command;
      for (const std::string& part :
           KestrimCommand(way, {dir / "T", "/Y", "/DelRoot"})) {
        command += "'" + part + "' ";
      }
      std::string err = dir / "err";
      RunResult run = RunProgram({"bash", "-c",
                                  command + "2>'" + err + "' | " + c.reader +
                                      " >/dev/null; exit ${PIPESTATUS[0]}"},
                                 nullptr);
      std::ifstream err_file(err);
      std::stringstream said;
      said << err_file.rdbuf();
      EXPECT_EQ(1, run.status) << label;
      EXPECT_EQ("kestrim: write error: Broken pipe\n", said.str()) << label;
      EXPECT_EQ("(missing)", ListTree(dir / "T")) << label;
    }
  }
}

}  // namespace
