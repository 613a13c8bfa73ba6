#pragma once

#include <time.h>

#include <chrono>

namespace tarvok::test {

// The processor time the calling thread has used, system calls included: a bound on work that a
// loaded machine does not stretch, as it stretches wall time.
inline std::chrono::nanoseconds thread_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace tarvok::test
