/*
 * Holds the one error GetLastError reports; only Fail changes it.
 */
#include "platform/find_data.h"

namespace {

// 0 until the first failure, which reads as ERROR_NO_MORE_FILES.
DWORD g_last_error = 0;

}  // namespace

DWORD GetLastError() { return g_last_error; }

bool Fail(int error) {
  g_last_error = static_cast<DWORD>(error);
  return false;
}
