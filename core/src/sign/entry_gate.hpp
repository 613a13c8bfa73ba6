#pragma once

// Counts who is inside and lets an end wait for exactly them. The files of a sign run are written
// in place, and a write cut by the program's end leaves a file neither original nor signed: the
// end closes the gate of the writes and waits only for those that have begun, while a file still
// in its digest, sign or time-stamp stage never begins its write and stays as it was.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

namespace tarvok {

// Why a run or a file was refused at the end.
inline constexpr std::string_view kProgramEndingText = "程序正在退出";

class EntryGate {
 public:
  // One entry, counted until it goes away.
  class Pass {
   public:
    explicit Pass(EntryGate& gate) : gate_(&gate) {}
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

   private:
    EntryGate* gate_;
  };

  // Empty once the gate is closed; while it is held, waits until it is reopened or closed.
  std::optional<Pass> enter();
  bool closed() const;
  bool held() const;
  std::size_t inside() const;
  // Returns once nobody is inside.
  void wait_idle() const;
  // Nobody enters from now on; returns once nobody is inside.
  void close_and_wait();
  // Nobody enters until reopen() or close_and_wait(), but those who come wait instead of being
  // turned away (an end that may not happen); returns once nobody is inside.
  void hold_and_wait();
  // The same hold without the wait, for a caller that must not block; it watches inside().
  void hold();
  // Ends one hold; entries go on once no hold is left. A closed gate stays closed.
  void reopen();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  std::size_t inside_ = 0;
  bool closed_ = false;
  std::size_t holds_ = 0;
  mutable std::condition_variable opened_;
};

}  // namespace tarvok
