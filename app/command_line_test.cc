/*
 * Drives ParseCommandLine and AnswerHelpOrVersion with argument vectors built as a real run gets
 * them, and compares everything they print to standard output, byte for byte, through
 * CaptureStdout. Parse adds the program name and sets every flag to the opposite of its default
 * before the call, so every case also shows that parsing wrote the defaults itself. Most tests
 * walk a table of cases and name the failing one in each expectation. The trimming test depends on
 * which entries exist, so each of its cases moves into a fresh TempDir, parses, and moves back
 * before the next.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/temp_tree.h"

namespace {

// Must match ShowSyntax's text exactly: cases compare whole output, so a change to one wording
// there needs the same change here.
const char kSyntax[] =
    "Syntax: \n"
    "\t Kestrim [Path] [Options]\n\n"
    "Options: \n"
    "\t /Silent        : Suppresses deletion status messages.\n"
    "\t /DelRoot       : Removes the root directory of the [Path].\n"
    "\t /NotRecursive  : Does not delete sub-directories or their files.\n"
    "\t /Y             : Suppresses prompting to confirm file deletion.\n";

// `ok` is ParseCommandLine's result, `out` all it printed, `options` the record as the call left
// it.
struct Parsed {
  bool ok;
  std::string out;
  DeleteOptions options;
};

// `args` is taken by value so the program name can go in front; the `c_str` pointers in `argv`
// stay valid because `args` is not changed again before the call.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kestrim");
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  Parsed parsed{};
  // Set every flag to the opposite of its default first: parsing must
  // write the defaults itself, even when it fails.
  parsed.options.DelRoot = true;
  parsed.options.Recursive = false;
  parsed.options.NoPrompt = true;
  parsed.options.Silent = true;
  // The lambda captures by reference, so `ok` lands in `parsed` while only the parse's output is
  // captured.
  parsed.out = CaptureStdout([&] {
    parsed.ok = ParseCommandLine(static_cast<int>(argv.size()), argv.data(),
                                 parsed.options);
  });
  return parsed;
}

// Each case must fail, print exactly its one message, and still leave all four flags at their
// defaults.
TEST(ParseCommandLine, RefusesWithTheRightMessage) {
  // 520 characters plus the terminator need 521 bytes; `strlen` 520 is not below the 520-byte
  // Path, so SetPath refuses it whole.
  const std::string long_path(520, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"no arguments", {}, kSyntax},
      {"help first", {"/?"}, kSyntax},
      {"help after path", {"d", "/?", "/Bad"}, kSyntax},
      {"bad switch before help",
       {"d", "/Bad", "/?"},
       "[/Bad] is not a valid parameter\n"},
      {"short form", {"d", "/S"}, "[/S] is not a valid parameter\n"},
      {"longer form", {"d", "/Yes"}, "[/Yes] is not a valid parameter\n"},
      {"no slash", {"d", "Silent"}, "[Silent] is not a valid parameter\n"},
      {"dash", {"d", "-Silent"}, "[-Silent] is not a valid parameter\n"},
      {"trailing colon",
       {"d", "/Silent:"},
       "[/Silent:] is not a valid parameter\n"},
      {"empty switch", {"d", ""}, "[] is not a valid parameter\n"},
      {"percent is not a format",
       {"d", "%s%n"},
       "[%s%n] is not a valid parameter\n"},
      {"switch checked before blank path",
       {"  ", "/X"},
       "[/X] is not a valid parameter\n"},
      {"empty path", {""}, "You must specify a directory name or path.\n"},
      {"blank path", {" \t "}, "You must specify a directory name or path.\n"},
      {"dot",
       {"."},
       "You cannot specify \".\" or \"..\" as the directory name or path.\n"},
      {"dot in blanks",
       {"  . "},
       "You cannot specify \".\" or \"..\" as the directory name or path.\n"},
      {"dot dot",
       {".."},
       "You cannot specify \".\" or \"..\" as the directory name or path.\n"},
      {"dot slash",
       {"./"},
       "You cannot specify \".\" or \"..\" as the directory name or path.\n"},
      {"dot dot slash",
       {"../"},
       "You cannot specify \".\" or \"..\" as the directory name or path.\n"},
      {"dot slash dot",
       {"./."},
       "You cannot specify \".\" or \"..\" as the directory name or path.\n"},
      {"up from a subdirectory",
       {"x/.."},
       "You cannot specify \".\" or \"..\" as the directory name or path.\n"},
      {"dot after a name",
       {"T/."},
       "You cannot specify \".\" or \"..\" as the directory name or path.\n"},
      {"dot after a name, slashes after",
       {"T/.//"},
       "You cannot specify \".\" or \"..\" as the directory name or path.\n"},
      {"dot dot at the end of a long path",
       {"/a/b/c/.."},
       "You cannot specify \".\" or \"..\" as the directory name or path.\n"},
      {"path too long",
       {long_path},
       "The directory name or path is longer than 519 characters.\n"},
  };
  // Order shows in the table: switches are applied left to right before the path is checked, so
  // "/?" before "/Bad" prints the syntax, "/Bad" before "/?" names "/Bad", and "/X" is named ahead
  // of a blank path.
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.args);
    EXPECT_FALSE(parsed.ok) << c.name;
    EXPECT_EQ(c.out, parsed.out) << c.name;
    EXPECT_FALSE(parsed.options.DelRoot) << c.name;
    EXPECT_TRUE(parsed.options.Recursive) << c.name;
    EXPECT_FALSE(parsed.options.NoPrompt) << c.name;
    EXPECT_FALSE(parsed.options.Silent) << c.name;
  }
}

// Accepted runs print nothing; only argv[1] is compared with "/?", so "/Silent" or "--help" in
// first place with a switch after is taken as the path.
TEST(ParseCommandLine, AcceptsPathAndSwitches) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* path;
    bool del_root, recursive, no_prompt, silent;
  } cases[] = {
      {"defaults", {"dir"}, "dir", false, true, false, false},
      {"all switches",
       {"dir", "/Silent", "/DelRoot", "/NotRecursive", "/Y"},
       "dir",
       true,
       false,
       true,
       true},
      {"any case",
       {"dir", "/y", "/SILENT", "/delroot", "/notrecursive"},
       "dir",
       true,
       false,
       true,
       true},
      {"repeated", {"dir", "/Y", "/y"}, "dir", false, true, true, false},
      {"help with a switch is a path",
       {"--help", "/Y"},
       "--help",
       false,
       true,
       true,
       false},
      {"help as a relative path",
       {"./--help"},
       "./--help",
       false,
       true,
       false,
       false},
      {"switch as path",
       {"/Silent", "/Y"},
       "/Silent",
       false,
       true,
       true,
       false},
      {"trimmed, inner blanks kept",
       {"\t my dir \r\n"},
       "my dir",
       false,
       true,
       false,
       false},
      {"dots inside the path pass",
       {"../x/./y"},
       "../x/./y",
       false,
       true,
       false,
       false},
      {"names made of more than dots pass",
       {"a/.../..x/x.."},
       "a/.../..x/x..",
       false,
       true,
       false,
       false},
      {"trailing slash kept", {"dir/"}, "dir/", false, true, false, false},
  };
  // A repeated switch only sets the same flag again, as "repeated" shows with "/Y" and "/y".
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.args);
    EXPECT_TRUE(parsed.ok) << c.name;
    EXPECT_EQ("", parsed.out) << c.name;
    EXPECT_STREQ(c.path, parsed.options.Path) << c.name;
    EXPECT_EQ(c.del_root, parsed.options.DelRoot) << c.name;
    EXPECT_EQ(c.recursive, parsed.options.Recursive) << c.name;
    EXPECT_EQ(c.no_prompt, parsed.options.NoPrompt) << c.name;
    EXPECT_EQ(c.silent, parsed.options.Silent) << c.name;
  }
}

// Anything but a single argument spelled exactly "--help" or "--version" is left unanswered and
// printing nothing, for ParseCommandLine to take as a path.
TEST(AnswerHelpOrVersion, AnswersOnlyALoneExactlySpelledRequest) {
  const std::string help =
      std::string(kSyntax) + "\nSee the manual page for more: man kestrim\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;  // empty: not answered, left to ParseCommandLine
  } cases[] = {
      {"help", {"--help"}, help},
      {"version", {"--version"}, "kestrim " KESTRIM_VERSION "\n"},
      {"no arguments", {}, ""},
      {"help then a switch names a path", {"--help", "/Y"}, ""},
      {"version then a switch", {"--version", "/Silent"}, ""},
      {"help after the path", {"dir", "--help"}, ""},
      {"upper case", {"--HELP"}, ""},
      {"mixed case", {"--Version"}, ""},
      {"one dash", {"-help"}, ""},
      {"short form", {"-h"}, ""},
      {"abbreviated", {"--vers"}, ""},
      {"with a value", {"--help=all"}, ""},
      {"blank around", {" --help"}, ""},
      {"as a relative path", {"./--help"}, ""},
  };
  // `argv` is built here rather than through Parse because AnswerHelpOrVersion takes no options
  // record.
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"kestrim"};
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    bool answered = false;
    std::string out = CaptureStdout([&] {
      answered =
          AnswerHelpOrVersion(static_cast<int>(argv.size()), argv.data());
    });
    // An expected output of "" stands for "not answered", so `answered` must be false exactly
    // then.
    EXPECT_EQ(!c.out.empty(), answered) << c.name;
    EXPECT_EQ(c.out, out) << c.name;
  }
}

// 519 characters plus the terminator fill the 520-byte field exactly, the longest path accepted.
TEST(ParseCommandLine, TakesAPathOfExactlyTheFieldsCapacity) {
  const std::string path(519, 'p');
  Parsed parsed = Parse({path});
  EXPECT_TRUE(parsed.ok);
  EXPECT_EQ(path, parsed.options.Path);
}

}  // namespace

namespace {

// Makes the named directories in the working directory.
void MakeDirectories(const std::vector<std::string>& names) {
  // A failed ASSERT here returns only from this helper; the calling test goes on to parse without
  // the missing directory.
  for (const std::string& name : names) {
    ASSERT_EQ(0, ::mkdir(name.c_str(), 0755)) << name;
  }
}

}  // namespace

// A blank, a tab or a line end is part of a name: a path that names an
// entry as given is used as given, and only one that names nothing is
// trimmed. Otherwise "keep " would empty "keep".
TEST(ParseCommandLine, TrimsOnlyAPathThatNamesNothingAsGiven) {
  // `existing` lists the directories made before parsing; `path` is what Path must hold after it.
  struct Case {
    const char* name;
    std::string arg;
    std::vector<std::string> existing;
    std::string path;
  } cases[] = {
      {"trailing blank, both exist", "keep ", {"keep", "keep "}, "keep "},
      {"trailing blank, only as given", "keep ", {"keep "}, "keep "},
      {"trailing blank, only trimmed", "keep ", {"keep"}, "keep"},
      {"trailing blank, neither", "keep ", {}, "keep"},
      {"leading blank, both exist", " keep", {"keep", " keep"}, " keep"},
      {"leading blank, only trimmed", " keep", {"keep"}, "keep"},
      {"tab, both exist", "\tkeep\t", {"keep", "\tkeep\t"}, "\tkeep\t"},
      {"tab, only trimmed", "\tkeep\t", {"keep"}, "keep"},
      {"line end, both exist", "keep\n", {"keep", "keep\n"}, "keep\n"},
      {"line ends, only trimmed", "\r\nkeep\r\n", {"keep"}, "keep"},
      {"blanks inside stay", " a b ", {"a b"}, "a b"},
      {"last name only blank", "keep/ ", {"keep", "keep/ "}, "keep/ "},
  };
  // The working directory is saved once and restored after each parse, before TempDir's destructor
  // runs at the end of the iteration, so no case is left inside a removed directory.
  char saved[4096];
  ASSERT_NE(nullptr, ::getcwd(saved, sizeof saved));
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(0, ::chdir(dir.path().c_str()));
    MakeDirectories(c.existing);
    // The trailing "/Y" goes through the switch loop without touching Path, so only SetPath's
    // trimming decides the result.
    Parsed parsed = Parse({c.arg, "/Y"});
    ASSERT_EQ(0, ::chdir(saved));
    EXPECT_TRUE(parsed.ok) << c.name;
    EXPECT_EQ("", parsed.out) << c.name;
    // For "keep " with only "keep" present, "keep " names nothing and is trimmed to "keep"; with
    // "keep " present it is kept as given.
    EXPECT_EQ(c.path, parsed.options.Path) << c.name;
  }
}
