/*
 * Counts the passes that enter() hands out under one mutex. opened_ wakes entrants when the gate
 * closes or its last hold ends. idle_ wakes waiters once the last pass is gone.
 */
#include "sign/entry_gate.hpp"

namespace tarvok {

// A moved-from pass has a null gate and counts nothing. Only the pass that leaves last wakes the
// idle waiters.
EntryGate::Pass::~Pass() {
  if (gate_ == nullptr) return;
  std::lock_guard lock(gate_->mutex_);
  if (--gate_->inside_ == 0) gate_->idle_.notify_all();
}

std::optional<EntryGate::Pass> EntryGate::enter() {
  std::unique_lock lock(mutex_);
  // Closed wins over held: an entrant waiting on a hold gets no pass once the gate closes.
  opened_.wait(lock, [this] { return holds_ == 0 || closed_; });
  if (closed_) return std::nullopt;
  ++inside_;
  return Pass(*this);
}

bool EntryGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool EntryGate::held() const {
  std::lock_guard lock(mutex_);
  return holds_ > 0 && !closed_;
}

std::size_t EntryGate::inside() const {
  std::lock_guard lock(mutex_);
  return inside_;
}

void EntryGate::wait_idle() const {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return inside_ == 0; });
}

void EntryGate::close_and_wait() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  opened_.notify_all();
  idle_.wait(lock, [this] { return inside_ == 0; });
}

void EntryGate::hold_and_wait() {
  std::unique_lock lock(mutex_);
  ++holds_;
  idle_.wait(lock, [this] { return inside_ == 0; });
}

void EntryGate::hold() {
  std::lock_guard lock(mutex_);
  ++holds_;
}

void EntryGate::reopen() {
  std::lock_guard lock(mutex_);
  // Extra reopen() calls at zero holds do nothing, and closed_ is never cleared here.
  if (holds_ > 0 && --holds_ == 0) opened_.notify_all();
}

}  // namespace tarvok
