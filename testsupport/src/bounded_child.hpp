#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Runs a piece of work in a forked child under an address-space limit and a CPU-time limit, so that
// a test can show what the work costs without the test process paying for it. CPU time, not wall
// time, judges the work: a loaded machine stretches the one and not the other.
namespace tarvok::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVOK_TEST_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARVOK_TEST_SHADOW_MEMORY 1
#endif
#endif

// The sanitizers reserve terabytes of shadow memory, so under them only the time is bounded. They
// also slow the work by a factor that depends on the code (most where calls are many and short), so
// there the CPU limit only catches runaway work; the optimised build measures it.
#ifdef TARVOK_TEST_SHADOW_MEMORY
inline constexpr bool kAddressLimitApplies = false;
inline constexpr unsigned kCpuLimitScale = 3;
#else
inline constexpr bool kAddressLimitApplies = true;
inline constexpr unsigned kCpuLimitScale = 1;
#endif

// Only a child that hangs meets these; they are no measure of the work. A child that uses no CPU
// for the first is blocked, however loaded the machine: a runnable one gets its share within
// moments. The second is a backstop for a child that trickles CPU without end.
inline constexpr unsigned kHangGuardSeconds = 120;
inline constexpr unsigned kWallBackstopSeconds = 1800;

struct HangGuard {
  unsigned idle_seconds = kHangGuardSeconds;  // wall time without using any CPU
  unsigned wall_seconds = kWallBackstopSeconds;
};

// Exit statuses the child keeps for itself; work returns others.
inline constexpr int kChildLimitsRefused = 120;
inline constexpr int kChildOutOfMemory = 121;  // std::bad_alloc reached the top of the child
inline constexpr int kChildThrew = 122;        // any other exception did
inline constexpr int kChildOverMemory = 123;   // the work's resident memory grew past the limit

struct ChildOutcome {
  bool exited = false;  // ended through exit, with `code`
  int code = -1;
  int signal = 0;  // the signal that ended it otherwise
  double cpu_seconds = 0;
  std::uint64_t peak_kib = 0;  // largest resident set
  std::uint64_t address_bytes = 0;
  unsigned cpu_limit = 0;
  enum class Guard { None, Idle, Wall } guard = Guard::None;  // what ended a hanging child
  HangGuard guard_limits;

  bool succeeded() const { return exited && code == 0; }
  std::string describe() const;
};

// `work` runs in the child, whose exit status is its result. It may take `address_bytes` of
// address space beyond what the process held at the fork, and its resident memory may grow by as
// much, counted from the process's live memory (what malloc kept from earlier frees included). The
// child is killed once it has used `cpu_seconds` of CPU (times kCpuLimitScale), or by the hang
// guard: after its idle time without using CPU, or its wall time in all.
ChildOutcome run_bounded(const std::function<int()>& work, std::uint64_t address_bytes,
                         unsigned cpu_seconds, HangGuard guard = {});

// The resident memory of this process now, in bytes; 0 when it cannot be read. Safe in a forked
// child.
std::uint64_t resident_now();

// The text that `work` gives in a forked child, for work that changes limits of its process
// (descriptors, address space) that the test process must keep.
std::string text_of_child(const std::function<std::string()>& work);

}  // namespace tarvok::test
