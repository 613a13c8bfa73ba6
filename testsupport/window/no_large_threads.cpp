// Preloaded into the program under test: pthread_create refuses a thread whose stack is exactly
// 8 MiB, as a system out of memory or threads would. Run the program with a smaller default
// stack (prlimit --stack) so that only threads that ask for 8 MiB themselves are refused.

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
constexpr std::size_t kRefused = 8 * 1024 * 1024;

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  std::size_t size = 0;
  if (attr != nullptr && pthread_attr_getstacksize(attr, &size) == 0 && size == kRefused) {
    return EAGAIN;
  }
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attr, start, arg);
}
