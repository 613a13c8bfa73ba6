#pragma once

// Sign runs write into the user's files in place. An end of the program closes the gate of their
// writes and waits only for the writes that have begun; a close of the window waits for whole
// runs.

#include <cstddef>
#include <memory>
#include <optional>

#include "sign/entry_gate.hpp"

namespace tarvok::app {

class SignRuns {
 public:
  using Running = EntryGate::Pass;

  // Empty once the writes' gate is closed: no run starts then.
  std::optional<Running> enter();
  std::size_t running() const { return runs_.inside(); }
  // Returns once no run is running.
  void wait_idle() const { runs_.wait_idle(); }
  // Shared by every run's files; closed when the program ends.
  const std::shared_ptr<EntryGate>& writes() const { return writes_; }

 private:
  EntryGate runs_;
  const std::shared_ptr<EntryGate> writes_ = std::make_shared<EntryGate>();
};

}  // namespace tarvok::app
