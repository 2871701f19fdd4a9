// Runs a command under a seccomp filter that fails some system calls with
// the given errors, as old kernels and container profiles do:
//   refuse_calls CALL=ERROR [CALL=ERROR...] -- COMMAND [ARG...]
// CALL is one of io_uring_setup, io_uring_enter, statx, clone, clone3 (the
// last two refuse every new thread); ERROR one of
// ENOSYS, EPERM, EINTR, EAGAIN.

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#define KESTRIM_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define KESTRIM_AUDIT_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture for this machine"
#endif

namespace {

struct Named {
  const char* name;
  unsigned value;
};

const Named kCalls[] = {{"io_uring_setup", __NR_io_uring_setup},
                        {"io_uring_enter", __NR_io_uring_enter},
                        {"statx", __NR_statx},
                        {"clone", __NR_clone},
                        {"clone3", __NR_clone3}};
const Named kErrors[] = {
    {"ENOSYS", ENOSYS}, {"EPERM", EPERM}, {"EINTR", EINTR}, {"EAGAIN", EAGAIN}};

template <std::size_t N>
bool Find(const Named (&table)[N], const char* name, std::size_t length,
          unsigned* value) {
  for (const Named& entry : table) {
    if (std::strlen(entry.name) == length &&
        std::strncmp(entry.name, name, length) == 0) {
      *value = entry.value;
      return true;
    }
  }
  return false;
}

int Usage() {
  std::fprintf(stderr,
               "usage: refuse_calls CALL=ERROR [CALL=ERROR...] -- COMMAND "
               "[ARG...]\n");
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<struct sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, KESTRIM_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
  };
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const char* equals = std::strchr(argv[i], '=');
    unsigned call;
    unsigned error;
    if (equals == nullptr ||
        !Find(kCalls, argv[i], static_cast<std::size_t>(equals - argv[i]),
              &call) ||
        !Find(kErrors, equals + 1, std::strlen(equals + 1), &error)) {
      return Usage();
    }
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error));
  }
  if (i + 1 >= argc) return Usage();
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  struct sock_fprog program = {static_cast<unsigned short>(filter.size()),
                               filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("refuse_calls: seccomp");
    return 125;
  }
  ::execvp(argv[i + 1], argv + i + 1);
  std::perror("refuse_calls: exec");
  return 127;
}
