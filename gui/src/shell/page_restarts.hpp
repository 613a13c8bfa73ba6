#pragma once

#include <chrono>
#include <optional>

namespace tarvok::shell {

// Whether the page is loaded again when its web process ends. A page that ends before it is back
// (its first call to the program after a reload), or within the grace after that, would only end
// again: the program gives up on it once and says so.
class PageRestarts {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Action { reload, give_up, ignore };

  explicit PageRestarts(Clock::duration grace = std::chrono::seconds(10)) : grace_(grace) {}

  // A call of the page arrived; true when it is the first since a reload: the page is back.
  bool called(Clock::time_point now);
  // The page's web process ended: reload, give up (the first time), or nothing more to do.
  Action ended(Clock::time_point now);

 private:
  Clock::duration grace_;
  bool reloading_ = false;  // a reload was asked for and the page has not called since
  bool given_up_ = false;
  std::optional<Clock::time_point> back_at_;
};

}  // namespace tarvok::shell
