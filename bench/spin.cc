// Keeps one processor busy until killed, for timing deletions on a machine
// loaded by other work:
//   spin PARENT
// PARENT is the process id of the script that starts it. Should that script
// die without stopping it (SIGKILL), the kernel kills it too, so that no
// spinner is left to skew whatever the machine runs next.

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: spin PARENT\n");
    return 2;
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    std::perror("spin: prctl");
    return 1;
  }
  // The parent may have died before the call above took effect.
  if (::getppid() != std::atol(argv[1])) return 0;
  volatile unsigned long turns = 0;
  for (;;) turns = turns + 1;
}
