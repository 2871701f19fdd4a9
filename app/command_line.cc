#include "app/command_line.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "app/output.h"
#include "platform/file_api.h"
#include "text/trim.h"

static_assert(kPathSize == 520, "the refusal of a long path names 519");

namespace {

bool IsSwitch(const char* argument, const char* name) {
  return ::strcasecmp(argument, name) == 0;
}

// True when the last component of `path`, trailing slashes aside, is "." or
// "..": such a path names the directory it is in, or that one's parent,
// which the user did not spell out ("../" empties the working directory's
// parent, the working directory with it).
bool EndsInDots(const char* path) {
  std::size_t end = std::strlen(path);
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  std::size_t length = end - start;
  return (length == 1 || length == 2) &&
         std::strncmp(path + start, "..", length) == 0;
}

// Applies one switch after the path; false, after saying why, when the
// argument ends parsing.
bool ApplySwitch(const char* argument, DeleteOptions& options) {
  if (IsSwitch(argument, "/?")) {
    ShowSyntax();
    return false;
  }
  if (IsSwitch(argument, "/Silent")) {
    options.Silent = true;
  } else if (IsSwitch(argument, "/DelRoot")) {
    options.DelRoot = true;
  } else if (IsSwitch(argument, "/NotRecursive")) {
    options.Recursive = false;
  } else if (IsSwitch(argument, "/Y")) {
    options.NoPrompt = true;
  } else {
    PrintText("[");
    PrintName(argument);
    PrintText("] is not a valid parameter\n");
    return false;
  }
  return true;
}

// Copies, trims and checks the target path; false, after saying why, when it
// cannot be used.
bool SetPath(const char* argument, DeleteOptions& options) {
  // A cut-down path could name another directory, such as a parent of the
  // one meant, so a path that does not fit is refused whole.
  std::size_t length = std::strlen(argument);
  if (length >= sizeof options.Path) {
    PrintText("The directory name or path is longer than 519 characters.\n");
    return false;
  }
  std::memcpy(options.Path, argument, length + 1);
  // A blank is an ordinary character in a name: a path that names an entry
  // as given means that entry, and only one that names nothing is trimmed,
  // so that "keep " never empties "keep".
  if (!PathNamesAnEntry(options.Path)) TrimWhiteSpace(options.Path);
  if (options.Path[0] == '\0') {
    PrintText("You must specify a directory name or path.\n");
    return false;
  }
  if (EndsInDots(options.Path)) {
    PrintText(
        "You cannot specify \".\" or \"..\" as the directory name or path.\n");
    return false;
  }
  return true;
}

}  // namespace

void ShowSyntax() {
  PrintText(
      "Syntax: \n"
      "\t Kestrim [Path] [Options]\n\n"
      "Options: \n"
      "\t /Silent        : Suppresses deletion status messages.\n"
      "\t /DelRoot       : Removes the root directory of the [Path].\n"
      "\t /NotRecursive  : Does not delete sub-directories or their files.\n"
      "\t /Y             : Suppresses prompting to confirm file deletion.\n");
}

bool AnswerHelpOrVersion(int argc, const char* const* argv) {
  // Only alone and spelled exactly so: with anything more it is a path, as it
  // always was, so scripts that empty a directory of that name still do.
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    ShowSyntax();
    PrintText("\nSee the manual page for more: man kestrim\n");
    return true;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    PrintText("kestrim " KESTRIM_VERSION "\n");
    return true;
  }
  return false;
}

bool ParseCommandLine(int argc, const char* const* argv,
                      DeleteOptions& options) {
  options.DelRoot = false;
  options.Recursive = true;
  options.NoPrompt = false;
  options.Silent = false;
  if (argc < 2 || IsSwitch(argv[1], "/?")) {
    ShowSyntax();
    return false;
  }
  for (int i = 2; i < argc; ++i) {
    if (!ApplySwitch(argv[i], options)) return false;
  }
  return SetPath(argv[1], options);
}
