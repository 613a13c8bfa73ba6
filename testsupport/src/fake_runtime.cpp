/*
 * Implements FakeRuntime's scripted clocks and random bytes, and ThreadBudget's counting thread
 * starter. Every accessor and mutator takes the object's one mutex, so a test can read the clocks
 * or the recorded sleeps while threads started through a handed-out Runtime sleep and draw bytes.
 */
#include "fake_runtime.hpp"

#include <cerrno>
#include <utility>

namespace tarvok::test {

using namespace std::chrono_literals;

// A steady clock far from zero, so code that subtracts durations never goes below the epoch, and
// a fixed wall time (2026-01-01T00:00:00Z) so dated output is repeatable.
FakeRuntime::FakeRuntime()
    : steady_(rt::SteadyTime{} + 1000h),
      wall_(rt::WallTime{} + std::chrono::seconds(1767225600)),
      generator_(20260101) {}

// The sleep, clock and random slots capture this, so they reach the private sleep() and random().
// Only thread starting goes to the real system.
rt::Runtime FakeRuntime::runtime() {
  return rt::Runtime{
      [this](std::chrono::milliseconds d) { sleep(d); },
      [this] { return steady_now(); },
      [this] { return wall_now(); },
      [this](std::span<std::uint8_t> out) { return random(out); },
      rt::start_system_thread,
  };
}

void FakeRuntime::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  steady_ += by;
  wall_ += by;
}

void FakeRuntime::set_wall(rt::WallTime at) {
  std::lock_guard lock(mutex_);
  wall_ = at;
}

rt::SteadyTime FakeRuntime::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

rt::WallTime FakeRuntime::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::vector<std::chrono::milliseconds> FakeRuntime::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void FakeRuntime::script_random(ByteView bytes) {
  std::lock_guard lock(mutex_);
  scripted_.insert(scripted_.end(), bytes.begin(), bytes.end());
}

void FakeRuntime::fail_next_random(std::string text) {
  std::lock_guard lock(mutex_);
  random_failure_ = std::move(text);
}

void FakeRuntime::sleep(std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(d);
  steady_ += d;
  wall_ += d;
}

Status FakeRuntime::random(std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  // A scripted failure is taken once and cleared by the exchange. The call returns before touching
  // out or the scripted queue, so those bytes wait for the next call.
  if (random_failure_) return fail(*std::exchange(random_failure_, std::nullopt));
  // Scripted bytes come before the generator, byte by byte: after script_random({1, 2}), a
  // four-byte request yields 1, 2 and then two generator bytes.
  for (auto& byte : out) {
    if (!scripted_.empty()) {
      byte = scripted_.front();
      scripted_.pop_front();
    } else {
      byte = static_cast<std::uint8_t>(generator_() & 0xff);
    }
  }
  return {};
}

rt::StartThread ThreadBudget::starter() {
  return [this](std::function<void()> work) -> Result<std::thread> {
    {
      std::lock_guard lock(mutex_);
      // With allowed 2, the first two starts pass and the third is refused, leaving started at 2
      // and refused at 1.
      if (started_ >= allowed_) {
        ++refused_;
        return fail(Error::os(os_error_text(EAGAIN), EAGAIN));
      }
      ++started_;
    }
    // The real start runs outside the lock, so a slow start does not block other starters or the
    // counters.
    return rt::start_system_thread(std::move(work));
  };
}

std::size_t ThreadBudget::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::size_t ThreadBudget::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

}  // namespace tarvok::test
