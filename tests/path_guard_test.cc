// The path guard the end-to-end tests preload, tried on a program hardened
// as the shipped one is: a guard that misses a name the C library is
// reached by checks nothing, and every end-to-end test passes through it.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/temp_tree.h"

namespace {

// The status with which the guard ends a run.
constexpr int kStopped = 97;

// The names the canary lists for `what`: "opens" or "calls".
std::vector<std::string> Listed(const char* what) {
  RunResult run = RunProgram({CANARY, what}, nullptr);
  std::vector<std::string> names;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  return names;
}

// Runs the canary on a fresh tree: it opens the target the `open` way, then
// makes `call`; under the guard when `guarded`, which reports to `report`.
RunResult RunCanary(const std::string& open, const std::string& call,
                    bool guarded, const std::string& report = "") {
  TempDir dir;
  MakeTree(dir.path(),
           {"target/", "target/file", "target/dir/", "target/link->file"});
  std::vector<std::string> argv = {"env"};
  if (guarded) argv.push_back(std::string("LD_PRELOAD=") + PATH_GUARD);
  if (!report.empty()) argv.push_back("KESTRIM_GUARD_REPORT=" + report);
  argv.insert(argv.end(), {CANARY, open, call, dir.path()});
  return RunProgram(argv, nullptr);
}

// Each call succeeds on its own, so that the guard's stop is what fails it.
TEST(PathGuard, StopsEveryCallThatResolvesAPathFromTheWorkingDirOrTheRoot) {
  std::vector<std::string> calls = Listed("calls");
  ASSERT_FALSE(calls.empty());
  for (const std::string& call : calls) {
    RunResult bare = RunCanary("openat-variable-flags", call, false);
    EXPECT_EQ(0, bare.status) << call << ": " << bare.err;
    RunResult guarded = RunCanary("openat-variable-flags", call, true);
    EXPECT_EQ(kStopped, guarded.status) << call << ": " << guarded.err;
    EXPECT_NE(std::string::npos,
              guarded.err.find("resolves a path the program does not hold"))
        << call << ": " << guarded.err;
  }
}

TEST(PathGuard, ArmsWhicheverCallOpensTheTarget) {
  std::vector<std::string> opens = Listed("opens");
  ASSERT_FALSE(opens.empty());
  for (const std::string& open : opens) {
    TempDir reports;
    RunResult guarded = RunCanary(open, "stat", true, reports / "report");
    EXPECT_EQ(kStopped, guarded.status) << open << ": " << guarded.err;
    EXPECT_EQ("armed\n", ReadFile(reports / "report")) << open;
  }
}

}  // namespace
