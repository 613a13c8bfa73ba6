#include "app/sign_runs.hpp"

namespace tarvok::app {

std::optional<SignRuns::Running> SignRuns::enter() {
  // A run let in just as the end comes finds its files' writes closed.
  if (writes_->closed()) return std::nullopt;
  return runs_.enter();
}

}  // namespace tarvok::app
