#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "bounded_child.hpp"
#include "runtime/runtime.hpp"

namespace tarvok::rt {
namespace {

// The reason a thread start gives in a child whose address space has no room for one more
// stack: the system refuses it, and the user reads why in the words of the interface.
TEST(ThreadStart, ARefusedStartSaysWhyInTheWordsOfTheInterface) {
  if (!test::kAddressLimitApplies) GTEST_SKIP() << "the sanitizers need the address space";
  const std::string reason = test::text_of_child([] {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t room = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (1u << 20);
    const rlimit limit{room, room};
    ::setrlimit(RLIMIT_AS, &limit);
    // The C library reuses stacks of ended threads, so threads that stay are started until a
    // new stack is needed and cannot be had.
    for (int i = 0; i < 4096; ++i) {
      auto started = start_system_thread([] {
        for (;;) ::pause();
      });
      if (!started) return started.error().text();
      started->detach();
    }
    return std::string("started");
  });
  EXPECT_EQ(reason, "资源暂时不可用，请稍后重试");
}

}  // namespace
}  // namespace tarvok::rt
