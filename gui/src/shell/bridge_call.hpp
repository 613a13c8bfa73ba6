#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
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

// What a call answers with: a JSON value, or a value already written as JSON text, which goes to
// the page as it is. A listing of megabytes is written once, never built as a document too.
class Answer {
 public:
  Answer() = default;
  // Implicit: a command answers with its value.
  Answer(nlohmann::ordered_json value) : value_(std::move(value)) {}
  static Answer json_text(std::string text);

  bool is_text() const { return text_.has_value(); }
  // The answer as JSON text, `error_handler` for text of the value that is not UTF-8.
  std::string take_text(nlohmann::ordered_json::error_handler_t error_handler =
                            nlohmann::ordered_json::error_handler_t::strict) &&;
  // The answer as a value: a text is read back, for those that look inside.
  nlohmann::ordered_json take_value() &&;

 private:
  nlohmann::ordered_json value_;
  std::optional<std::string> text_;
};

// Answers one call exactly once, from any thread; later answers are ignored. Copies share the
// one answer.
class Responder {
 public:
  using Deliver = std::function<void(Result<Answer>)>;

  explicit Responder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

  void operator()(Result<Answer> reply) const {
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
