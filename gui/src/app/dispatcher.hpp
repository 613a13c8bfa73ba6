#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "runtime/worker_pool.hpp"
#include "shell/args.hpp"
#include "shell/bridge_call.hpp"
#include "shell/shell.hpp"

namespace tarvok::app {

// Commands read their arguments with the shell's strict readers.
using shell::Args;

// Task: may wait on the network; runs on a worker of the task lane and answers when done.
// Local: never waits on the network; runs on a worker of its own lane, so no call waiting on the
// network holds it back. Inline: answered on the UI thread before invoke_handler returns; must
// stay short.
enum class CommandKind { Task, Local, Inline };

// The threads of each lane; together the command calls never run on more than 16 threads.
inline constexpr std::size_t kTaskThreads = 12;
inline constexpr std::size_t kLocalThreads = 4;

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
};

// The commands the page may call, in the order invoke_handler compares them.
std::span<const CommandInfo> command_table();

// What a command body gets: the state, the shell and the call with its argument readers.
struct CommandContext {
  AppState& state;
  shell::Shell& shell;
  const shell::CommandCall& call;
  shell::Args args;
  // Runs once the call's answer is queued for the page: what must follow the answer (an exit
  // that would otherwise end the queue before the answer reaches it).
  std::function<void()> after_answer;
};

// A body answers with a value, or with one already written as JSON text.
using CommandBody = std::function<Result<shell::Answer>(CommandContext&)>;

// Routes the page's calls to the bodies registered for the table's names. A name in the table
// whose body nobody registered yet is not handled, like a name outside it, so the shell answers
// with its own error until the code that implements it registers.
class Dispatcher {
 public:
  // Workers start through the state's runtime seam.
  Dispatcher(AppState& state, shell::Shell& shell);
  // drop_queued(), then waits for the calls still running.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Registers the body of a table command; its kind comes from the table. A name outside the
  // table, or a name registered twice, is a bug.
  void add(std::string_view name, CommandBody body);
  bool has(std::string_view name) const;

  // The shell's command handler: false when the name is not handled (exact bytes, no folding).
  bool invoke_handler(const shell::CommandCall& call, const shell::Responder& responder);
  shell::InvokeHandler handler();

  // Blocks until no task or local call is queued or running.
  void wait_idle();
  // At exit: the calls that have not started are dropped, unanswered; running ones go on.
  void drop_queued();

 private:
  struct Entry {
    CommandKind kind;
    CommandBody body;
  };

  void answer(const Entry& entry, const shell::CommandCall& call,
              const shell::Responder& responder);

  AppState& state_;
  shell::Shell& shell_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> commands_;
  rt::WorkerPool task_lane_;
  rt::WorkerPool local_lane_;
};

}  // namespace tarvok::app
