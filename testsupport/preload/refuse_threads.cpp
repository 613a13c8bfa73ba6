// Preloaded into a program under test: refuses thread starts as a user's process limit would.
// TARVOK_REFUSE_THREADS_FROM=n refuses the n-th pthread_create and every later one with EAGAIN
// (1: every start); TARVOK_REFUSED_MARK=path creates that file at the first refusal, so a test
// knows whether the program got that far.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<unsigned long> calls{0};

unsigned long refuse_from() {
  static const unsigned long from = [] {
    const char* text = std::getenv("TARVOK_REFUSE_THREADS_FROM");
    return text != nullptr ? std::strtoul(text, nullptr, 10) : 0ul;
  }();
  return from;
}

void mark_refused() {
  static std::atomic<bool> marked{false};
  if (marked.exchange(true)) return;
  const char* path = std::getenv("TARVOK_REFUSED_MARK");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*body)(void*), void* argument) {
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  const unsigned long from = refuse_from();
  if (from > 0 && calls.fetch_add(1) + 1 >= from) {
    mark_refused();
    return EAGAIN;
  }
  return next(thread, attributes, body, argument);
}
