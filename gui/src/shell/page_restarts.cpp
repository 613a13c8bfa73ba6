/*
 * Tracks whether to reload the page's web process after it ends. ended() asks for a reload or
 * gives up, loading() starts the deadline, and the first called() or an overdue() closes that
 * reload.
 */
#include "shell/page_restarts.hpp"

namespace tarvok::shell {

bool PageRestarts::called(Clock::time_point now) {
  if (!reloading_ || given_up_) return false;
  reloading_ = false;
  loading_at_.reset();
  back_at_ = now;
  return true;
}

PageRestarts::Action PageRestarts::ended(Clock::time_point now) {
  if (given_up_) return Action::ignore;
  // With the 10 s grace, a page back at t=0 that ends at t=4 is given up, while one ending at t=12
  // is reloaded.
  const bool soon_after_back = back_at_ && now - *back_at_ < grace_;
  if (reloading_ || soon_after_back) {
    given_up_ = true;
    return Action::give_up;
  }
  reloading_ = true;
  loading_at_.reset();
  return Action::reload;
}

void PageRestarts::loading(Clock::time_point now) {
  if (reloading_ && !given_up_) loading_at_ = now;
}

bool PageRestarts::overdue(Clock::time_point now) {
  if (given_up_ || !reloading_ || !loading_at_ || now - *loading_at_ < deadline_) return false;
  given_up_ = true;
  return true;
}

}  // namespace tarvok::shell
