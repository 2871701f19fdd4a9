// A race ThreadSanitizer must report: two threads write one plain variable
// with nothing between them. The test passes only on the report.

#include <pthread.h>

#include <cstdio>

namespace {

int g_shared = 0;

void* Write(void* /*unused*/) {
  ++g_shared;
  return nullptr;
}

}  // namespace

int main() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Write, nullptr) != 0) return 2;
  ++g_shared;
  pthread_join(thread, nullptr);
  std::printf("no race reported; shared is %d\n", g_shared);
  return 0;
}
