#include "shell/page_restarts.hpp"

namespace tarvok::shell {

bool PageRestarts::called(Clock::time_point now) {
  if (!reloading_) return false;
  reloading_ = false;
  back_at_ = now;
  return true;
}

PageRestarts::Action PageRestarts::ended(Clock::time_point now) {
  if (given_up_) return Action::ignore;
  const bool soon_after_back = back_at_ && now - *back_at_ < grace_;
  if (reloading_ || soon_after_back) {
    given_up_ = true;
    return Action::give_up;
  }
  reloading_ = true;
  return Action::reload;
}

}  // namespace tarvok::shell
