// Preloaded into the built program to make its own deletions as slow as on
// a disk that discards freed blocks as it goes, so that it queues them:
// those of files, or, with KESTRIM_TEST_SLOW=directories, only directory
// removals.

#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

extern "C" int unlinkat(int dir, const char* name, int flags) {
  using Unlinkat = int (*)(int, const char*, int);
  static Unlinkat real =
      reinterpret_cast<Unlinkat>(::dlsym(RTLD_NEXT, "unlinkat"));
  static const char* slow = std::getenv("KESTRIM_TEST_SLOW");
  static int slow_flags =
      slow != nullptr && std::strcmp(slow, "directories") == 0 ? AT_REMOVEDIR
                                                               : 0;
  if (flags == slow_flags) {
    struct timespec pause = {0, 200000};
    ::nanosleep(&pause, nullptr);
  }
  return real(dir, name, flags);
}
