#include "app/sign_runs.hpp"

namespace tarvok::app {

SignRuns::Running::~Running() {
  if (runs_ == nullptr) return;
  std::lock_guard lock(runs_->mutex_);
  if (--runs_->running_ == 0) runs_->idle_.notify_all();
}

std::optional<SignRuns::Running> SignRuns::enter() {
  std::lock_guard lock(mutex_);
  if (closing_->load()) return std::nullopt;
  ++running_;
  return Running(*this);
}

std::size_t SignRuns::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void SignRuns::close_and_wait() {
  std::unique_lock lock(mutex_);
  closing_->store(true);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace tarvok::app
