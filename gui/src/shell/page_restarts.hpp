#pragma once

#include <chrono>
#include <optional>

namespace tarvok::shell {

// Whether the page is loaded again when its web process ends. A page that ends before it is back
// (its first call to the program after a reload), or within the grace after that, would only end
// again: the program gives up on it once and says so. So does a reloaded page that loads but
// does not call within the deadline (a script error before its first call): nothing else would
// end the wait for it.
class PageRestarts {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Action { reload, give_up, ignore };

  static constexpr Clock::duration kGrace = std::chrono::seconds(10);
  static constexpr Clock::duration kDeadline = std::chrono::seconds(30);

  explicit PageRestarts(Clock::duration grace = kGrace, Clock::duration deadline = kDeadline)
      : grace_(grace), deadline_(deadline) {}

  Clock::duration deadline() const { return deadline_; }

  // A call of the page arrived; true when it is the first since a reload: the page is back.
  bool called(Clock::time_point now);
  // The page's web process ended: reload, give up (the first time), or nothing more to do.
  Action ended(Clock::time_point now);
  // The reload asked for by ended() begins to load the page; the deadline counts from here.
  void loading(Clock::time_point now);
  // True once (then given up) when the page being reloaded has not called by the deadline.
  bool overdue(Clock::time_point now);

 private:
  Clock::duration grace_;
  Clock::duration deadline_;
  bool reloading_ = false;  // a reload was asked for and the page has not called since
  bool given_up_ = false;
  std::optional<Clock::time_point> loading_at_;
  std::optional<Clock::time_point> back_at_;
};

}  // namespace tarvok::shell
