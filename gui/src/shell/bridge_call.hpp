#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tarvok::shell {

// Who made a call: only our own page counts as local; `window` is empty when the page is not
// inside a window.
struct Caller {
  bool local = true;
  std::string window;
};

// One call of the page: a command name and one JSON object of named arguments.
struct CommandCall {
  std::string name;
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  Caller caller;
};

// Answers one call exactly once, from any thread; later answers are ignored. Copies share the
// one answer.
class Responder {
 public:
  using Deliver = std::function<void(Result<nlohmann::ordered_json>)>;

  explicit Responder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

  void operator()(Result<nlohmann::ordered_json> reply) const {
    if (state_->answered.exchange(true)) return;
    state_->deliver(std::move(reply));
  }
  bool answered() const { return state_->answered.load(); }

 private:
  struct State {
    explicit State(Deliver d) : deliver(std::move(d)) {}
    Deliver deliver;
    std::atomic<bool> answered{false};
  };
  std::shared_ptr<State> state_;
};

// The application's command handler. Returns false for a name it does not handle; the shell
// then answers with its own error.
using InvokeHandler = std::function<bool(const CommandCall& call, const Responder& responder)>;

// The shell's own answers.
std::string unknown_command_text(std::string_view name);

}  // namespace tarvok::shell
