// Preloaded into the built program to play a user on a file server who
// changes the tree behind the program's back at a chosen moment, so that a
// race the program must survive happens the same way in every run. Just
// before the program's unlinkat named by KESTRIM_TEST_SWAP_WHEN (a number
// N: the Nth of all; "rmdir NAME": the first removal of a directory NAME),
// and only once, it renames the path KESTRIM_TEST_SWAP_FROM to
// KESTRIM_TEST_SWAP_TO and puts a symbolic link to KESTRIM_TEST_SWAP_LINK
// in its place; or, without a link, exchanges the two. The paths are those
// of the server's own directory, not of the mount.
//
// Preload it after the path guard: its own calls, by absolute path, go
// past the guard to the C library.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Says on standard error that the change could not be made, so that a test
// that expected it sees why.
void Complain(const char* what) {
  char line[512];
  int length =
      std::snprintf(line, sizeof line, "swap preload: %s failed\n", what);
  if (length > 0) {
    static_cast<void>(
        ::write(STDERR_FILENO, line, static_cast<std::size_t>(length)) >= 0);
  }
}

void Swap() {
  const char* from = std::getenv("KESTRIM_TEST_SWAP_FROM");
  const char* to = std::getenv("KESTRIM_TEST_SWAP_TO");
  const char* link = std::getenv("KESTRIM_TEST_SWAP_LINK");
  if (from == nullptr || to == nullptr) return;
  static auto renameat2 =
      Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  static auto symlink = Next<int (*)(const char*, const char*)>("symlink");
  if (link == nullptr) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) != 0) {
      Complain("exchanging");
    }
  } else if (renameat2(AT_FDCWD, from, AT_FDCWD, to, 0) != 0 ||
             symlink(link, from) != 0) {
    Complain("renaming and linking");
  }
}

// True when this call, numbered `count`, is the one to swap before.
bool IsTheMoment(long count, const char* name, int flags) {
  static const char* when = std::getenv("KESTRIM_TEST_SWAP_WHEN");
  if (when == nullptr) return false;
  if (std::strncmp(when, "rmdir ", 6) == 0) {
    return (flags & AT_REMOVEDIR) != 0 && std::strcmp(name, when + 6) == 0;
  }
  return count == std::atol(when);
}

std::atomic<long> g_calls{0};
std::atomic<bool> g_swapped{false};

}  // namespace

extern "C" int unlinkat(int dir, const char* name, int flags) {
  static auto real = Next<int (*)(int, const char*, int)>("unlinkat");
  long count = ++g_calls;
  if (!g_swapped && IsTheMoment(count, name, flags) &&
      !g_swapped.exchange(true)) {
    Swap();
  }
  return real(dir, name, flags);
}
