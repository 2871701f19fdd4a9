// Deleting with many operations in flight must act and print exactly as
// deleting one entry at a time: on random trees, when interrupted, and with
// few descriptors to spare.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kestrim_command.h"
#include "tests/temp_tree.h"

namespace {

const Deletions kBothWays[] = {Deletions::kQueued, Deletions::kSynchronous,
                               Deletions::kWorkers};

// Names that a walk must carry through unchanged.
const char* const kOddNames[] = {"a b",       "%s%n",      "-rf",
                                 "new\nline", "tab\there", "caf\xc3\xa9",
                                 "\xff\xfe",  "..x",       ".hidden"};

// A random tree, the same for the same seed. As root it has files that
// cannot be deleted; run as the unprivileged user, directories that user
// cannot list.
class RandomTree {
 public:
  RandomTree(unsigned seed, bool as_nobody)
      : random_(seed), as_nobody_(as_nobody) {}

  // Makes the tree as `name` inside `parent`.
  void Make(const std::string& parent, const std::string& name) {
    MakeTree(parent, {name + "/"});
    Fill(parent + "/" + name, 0);
  }

  // What must be undone as root: immutable files, directories given back.
  const std::vector<std::string>& Immutable() const { return immutable_; }
  const std::vector<std::string>& Locked() const { return locked_; }

 private:
  int Below(int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(random_);
  }

  std::string Name(int i) {
    if (Below(6) == 0) return kOddNames[Below(9)] + std::to_string(i);
    if (Below(10) == 0)
      return std::string(static_cast<std::size_t>(100 + Below(100)), 'n') +
             "." + std::to_string(i);
    return "e" + std::to_string(i);
  }

  void Fill(const std::string& dir, int depth) {
    int entries = Below(depth == 0 ? 12 : 8);
    for (int i = 0; i < entries; ++i) {
      std::string name = Name(i);
      std::string path = dir + "/" + name;
      int kind = Below(100);
      if (kind < 22 && depth < 6) {
        MakeTree(dir, {name + "/"});
        Fill(path, depth + 1);
        if (as_nobody_ && Below(12) == 0) locked_.push_back(path);
      } else if (kind < 27) {
        MakeTree(dir, {name + "->" + (Below(2) == 0 ? "/etc" : "..")});
      } else if (kind < 29) {
        MakeTree(dir, {name + "|"});
      } else {
        MakeTree(dir, {name});
        if (IsRoot() && Below(25) == 0) immutable_.push_back(path);
      }
    }
  }

  std::mt19937 random_;
  bool as_nobody_;
  std::vector<std::string> immutable_;
  std::vector<std::string> locked_;
};

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

struct Outcome {
  RunResult run;
  std::string left;
};

// Makes the tree for `seed` as `parent`/T, for the unprivileged user too if
// `as_nobody`.
void MakeRandomTree(unsigned seed, bool as_nobody, const std::string& parent) {
  RandomTree tree(seed, as_nobody);
  tree.Make(parent, "T");
  if (as_nobody) {
    GiveToNobody(parent + "/T");
    // Owned by root and closed to others: the unprivileged user can
    // neither list it nor open it up.
    for (const std::string& dir : tree.Locked()) {
      Shell("chown -R 0:0 " + Quoted(dir) + " && chmod 0700 " + Quoted(dir));
    }
  }
  for (const std::string& file : tree.Immutable()) {
    Shell("chattr +i " + Quoted(file));
  }
}

// Empties `parent`/T one way and says what happened.
Outcome EmptyTree(const std::string& parent, Deletions way, bool as_nobody,
                  const Programs& programs) {
  std::string root = parent + "/T";
  Outcome outcome;
  outcome.run =
      RunKestrim(way, {root, "/Y"}, nullptr,
                 as_nobody ? kAsNobody : std::vector<std::string>(), programs);
  outcome.left = ListTree(root);
  return outcome;
}

void RemoveTree(const std::string& parent) {
  Shell("chattr -R -i " + Quoted(parent + "/T") + " 2>/dev/null; rm -rf " +
        Quoted(parent + "/T"));
}

// Compares what the queued ways did with what the synchronous one did.
void ExpectAlike(const Outcome (&outcomes)[4], const std::string& label) {
  const char* names[4] = {"", ", files slow", ", directories slow",
                          ", by workers"};
  for (int i : {1, 2, 3}) {
    std::string way = label + names[i];
    EXPECT_EQ(outcomes[0].run.out, outcomes[i].run.out) << way;
    EXPECT_EQ(outcomes[0].run.status, outcomes[i].run.status) << way;
    EXPECT_EQ(outcomes[0].left, outcomes[i].left) << way;
    EXPECT_EQ("", outcomes[i].run.err) << way;
  }
}

const Deletions kEveryWay[4] = {Deletions::kSynchronous, Deletions::kQueued,
                                Deletions::kQueuedDirectories,
                                Deletions::kWorkers};

// On a tmpfs, so that each tree made for a seed lists alike.
TEST(Pipeline, RandomTreesActAndPrintAlikeEveryWay) {
  TmpfsDir dir;
  if (dir.path().empty()) GTEST_SKIP() << "no tmpfs to be had here";
  bool as_nobody = CanSwitchUsers();
  TempDir bin;
  Programs programs = as_nobody ? CopiesIn(bin.path()) : Programs();
  if (as_nobody) GiveToNobody(dir.path());
  int aborted = 0;
  int failed = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    Outcome outcomes[4];
    for (int i = 0; i < 4; ++i) {
      MakeRandomTree(seed, as_nobody, dir.path());
      outcomes[i] = EmptyTree(dir.path(), kEveryWay[i], as_nobody, programs);
      RemoveTree(dir.path());
    }
    ExpectAlike(outcomes, "seed " + std::to_string(seed));
    aborted += outcomes[0].run.out.find("Path not found") != std::string::npos;
    failed += outcomes[0].run.out.find(" - Failed!") != std::string::npos;
  }
  // The seeds must reach the paths that matter.
  if (as_nobody) {
    EXPECT_GT(aborted, 3);
  }
  if (IsRoot()) {
    EXPECT_GT(failed, 3);
  }
}

// On ext4, where entries are deleted in inode order: each way runs on a
// copy of one image, so that all list alike.
TEST(Pipeline, RandomTreesOnExt4ActAndPrintAlikeEveryWay) {
  bool as_nobody = CanSwitchUsers();
  TempDir bin;
  Programs programs = as_nobody ? CopiesIn(bin.path()) : Programs();
  for (unsigned seed = 41; seed <= 48; ++seed) {
    Ext4Image image;
    if (image.original().empty()) GTEST_SKIP() << "no ext4 image can be made";
    MakeRandomTree(seed, as_nobody, image.original());
    Outcome outcomes[4];
    for (int i = 0; i < 4; ++i) {
      std::string copy = image.MountCopy();
      ASSERT_NE("", copy);
      outcomes[i] = EmptyTree(copy, kEveryWay[i], as_nobody, programs);
      image.UnmountCopy();
    }
    ExpectAlike(outcomes, "seed " + std::to_string(seed));
  }
}

// On a FUSE file system, where every call is a round trip to its server
// and queued deletions overlap: the benchmark's stand-in for a network file
// system, which answers EINTR wherever the caller was interrupted.
TEST(Pipeline, RandomTreesOnAFuseMountActAndPrintAlikeEveryWay) {
  SlowfsMount mount(SLOWFS, "--delay-ms=0.05 --interruptible");
  if (mount.path().empty()) {
    GTEST_SKIP() << "needs root, /dev/fuse and the built slowfs";
  }
  bool as_nobody = CanSwitchUsers();
  TempDir bin;
  Programs programs = as_nobody ? CopiesIn(bin.path()) : Programs();
  if (as_nobody) GiveToNobody(mount.path());
  for (unsigned seed = 1; seed <= 12; ++seed) {
    Outcome outcomes[4];
    for (int i = 0; i < 4; ++i) {
      MakeRandomTree(seed, as_nobody, mount.path());
      outcomes[i] = EmptyTree(mount.path(), kEveryWay[i], as_nobody, programs);
      RemoveTree(mount.path());
    }
    ExpectAlike(outcomes, "seed " + std::to_string(seed));
  }
}

// A tmpfs lists a directory newest first, so these trees come out in a
// known order: files queued first, then thousands of lines that must wait
// for their outcomes, more than the waiting store holds.
struct Shape {
  const char* name;
  // Makes the tree as `root`/T; `root` is on a tmpfs.
  void (*make)(const std::string& root);
  bool as_nobody;
  std::vector<std::string> limit;  // before the command
};

void MakeDirectories(const std::string& t, int count, std::size_t length) {
  int fd = ::open(t.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < count; ++i) {
    std::string name = std::to_string(10000 + i);
    name.insert(0, length > name.size() ? length - name.size() : 0, 'd');
    ::mkdirat(fd, name.c_str(), 0755);
  }
  ::close(fd);
}

void MakeFiles(const std::string& t, int count) {
  for (int i = 0; i < count; ++i) MakeTree(t, {"f" + std::to_string(i)});
}

void DirectoriesThenFiles(const std::string& root) {
  MakeTree(root, {"T/"});
  MakeDirectories(root + "/T", 4100, 5);
  MakeFiles(root + "/T", 8);
}

void AFileThenDirectoriesThenFiles(const std::string& root) {
  MakeTree(root, {"T/", "T/g"});
  MakeDirectories(root + "/T", 4100, 5);
  MakeFiles(root + "/T", 8);
}

void LongNamesThenFiles(const std::string& root) {
  MakeTree(root, {"T/"});
  MakeDirectories(root + "/T", 1100, 250);
  MakeFiles(root + "/T", 8);
}

// The directory the user cannot list is the last line before the abort.
void LockedAmongDirectoriesThenFiles(const std::string& root) {
  MakeTree(root, {"T/", "T/locked/", "T/locked/x"});
  MakeDirectories(root + "/T", 4096, 5);
  MakeFiles(root + "/T", 8);
  GiveToNobody(root + "/T");
  Shell("chown -R 0:0 '" + root + "/T/locked' && chmod 0700 '" + root +
        "/T/locked'");
}

// Deeper than the descriptors allowed, with files queued at every level.
void DeepChainOfFiles(const std::string& root) {
  std::string chain = "T";
  std::vector<std::string> tree;
  for (int level = 0; level < 200; ++level) {
    tree.push_back(chain + "/");
    for (int f = 0; f < 3; ++f)
      tree.push_back(chain + "/f" + std::to_string(f));
    chain += "/d";
  }
  MakeTree(root, tree);
}

TEST(Pipeline, LongRunsOfWaitingLinesAndDeepChainsActAndPrintAlike) {
  TmpfsDir dir;
  if (dir.path().empty()) GTEST_SKIP() << "no tmpfs to be had here";
  bool can_switch = CanSwitchUsers();
  TempDir bin;
  Programs copies = CopiesIn(bin.path());
  const Shape shapes[] = {
      {"4,100 directories after 8 files", DirectoriesThenFiles, false, {}},
      {"a file first", AFileThenDirectoriesThenFiles, false, {}},
      {"1,100 names of 250 characters", LongNamesThenFiles, false, {}},
      {"a directory the user cannot list among 4,096",
       LockedAmongDirectoriesThenFiles,
       true,
       {}},
      {"200 levels with 32 descriptors",
       DeepChainOfFiles,
       false,
       {"prlimit", "--nofile=32:32", "--"}},
  };
  for (const Shape& shape : shapes) {
    if (shape.as_nobody && !can_switch) continue;
    Outcome outcomes[4];
    for (int i = 0; i < 4; ++i) {
      shape.make(dir.path());
      std::vector<std::string> prefix = shape.limit;
      if (shape.as_nobody) {
        prefix.insert(prefix.end(), kAsNobody.begin(), kAsNobody.end());
      }
      outcomes[i].run =
          RunKestrim(kEveryWay[i], {dir / "T", "/Y"}, nullptr, prefix, copies);
      outcomes[i].left = ListTree(dir / "T");
      RemoveTree(dir.path());
    }
    const Outcome& synchronous = outcomes[0];
    EXPECT_EQ("", synchronous.run.err) << shape.name;
    ExpectAlike(outcomes, shape.name);
    // What every way must show, beyond agreeing.
    bool locked = shape.make == LockedAmongDirectoriesThenFiles;
    EXPECT_EQ(locked ? 1 : 0, synchronous.run.status) << shape.name;
    EXPECT_EQ(locked, synchronous.run.out.find("Path not found: [" +
                                               dir / "T/locked]\n") !=
                          std::string::npos)
        << shape.name;
  }
}

// Lines of `out` that name files, without their tab.
std::set<std::string> FileLines(const std::string& out) {
  std::set<std::string> names;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line[0] == '\t') names.insert(line.substr(1));
  }
  return names;
}

// Interrupted midway, the run finishes what is in flight, prints a line for
// every file that is gone and for none that is not, and ends by the signal:
// on the disk, and through the network stand-in, where most deletions wait
// for their turn when the signal comes and are dropped.
TEST(Pipeline, AnInterruptedRunSaysExactlyWhatItDeleted) {
  for (bool on_fuse : {false, true}) {
    for (Deletions way : kBothWays) {
      std::string label = std::string(on_fuse ? "slowfs, " : "disk, ") +
                          (way == Deletions::kQueued    ? "queued"
                           : way == Deletions::kWorkers ? "by workers"
                                                        : "synchronous");
      std::optional<SlowfsMount> mount;
      TempDir disk;
      std::string base = disk.path();
      if (on_fuse) {
        mount.emplace(SLOWFS, "--delay-ms=0.5 --interruptible");
        base = mount->path();
        if (base.empty()) {
          std::printf("skipped %s: needs root, /dev/fuse and slowfs\n",
                      label.c_str());
          continue;
        }
      }
      // Through the stand-in, each deletion is three round trips of 0.5 ms.
      int directories = on_fuse ? 8 : 40;
      int files = on_fuse ? 60 : 1500;
      std::vector<std::string> names;
      MakeTree(base, {"T/"});
      for (int d = 0; d < directories; ++d) {
        std::string sub = "T/d" + std::to_string(d);
        MakeTree(base, {sub + "/"});
        int fd = ::open((base + "/" + sub).c_str(), O_RDONLY | O_DIRECTORY);
        for (int f = 0; f < files; ++f) {
          std::string name = "f" + std::to_string(d) + "-" + std::to_string(f);
          ::close(::openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0644));
          names.push_back(sub + "/" + name);
        }
        ::close(fd);
      }
      // On the disk the first block of lines shows the run is well under
      // way. Through the stand-in, whose tmpfs lists newest first, the
      // first file to go is the last made, and the signal follows it.
      std::string first = base + "/" + names.back();
      RunResult run = RunAnswering(
          KestrimCommand(way, {base + "/T", "/Y"}), on_fuse ? "" : "\t",
          [on_fuse, &first](int pid) {
            for (int tries = 0;
                 on_fuse && tries < 10000 && ::access(first.c_str(), F_OK) == 0;
                 ++tries) {
              ::usleep(500);
            }
            ::kill(pid, SIGTERM);
          },
          "");
      EXPECT_EQ(128 + SIGTERM, run.status) << label;
      ASSERT_FALSE(run.out.empty()) << label;
      EXPECT_EQ('\n', run.out.back()) << label;
      std::set<std::string> printed = FileLines(run.out);
      int gone = 0;
      for (const std::string& path : names) {
        std::string name = path.substr(path.rfind('/') + 1);
        bool exists = ::access((base + "/" + path).c_str(), F_OK) == 0;
        gone += !exists;
        EXPECT_EQ(!exists, printed.count(name) == 1) << label << ": " << name;
      }
      EXPECT_GT(gone, 0) << label;
      EXPECT_LT(gone, static_cast<int>(names.size()))
          << label << ": ran to the end";
    }
  }
}

// Directories whose deletions are still running stay open; with few
// descriptors to spare the walk waits for them instead of failing.
TEST(Pipeline, WaitsForRunningDeletionsWhenDescriptorsRunShort) {
  for (Deletions way : kBothWays) {
    TempDir dir;
    std::vector<std::string> tree = {"T/"};
    for (int d = 0; d < 300; ++d) {
      std::string sub = "T/d" + std::to_string(d) + "/";
      tree.push_back(sub);
      tree.push_back(sub + "e/");
      for (int f = 0; f < 3; ++f)
        tree.push_back(sub + "e/" + std::to_string(f));
    }
    MakeTree(dir.path(), tree);
    RunResult run = RunKestrim(way, {dir / "T", "/Y", "/Silent"}, nullptr,
                               {"prlimit", "--nofile=48:48", "--"});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", ListTree(dir / "T").substr(0, 200));
  }
}

}  // namespace
