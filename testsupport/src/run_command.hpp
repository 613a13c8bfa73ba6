#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvok::test {

struct CommandResult {
  int exit_code = -1;  // -1 when the program could not run or was killed
  int signal = 0;      // the signal that ended it, if one did
  bool timed_out = false;
  std::string output;  // standard output, with standard error unless left out
};

struct RunOptions {
  std::vector<std::string> extra_env;  // "NAME=value", before the inherited environment
  std::string input;                   // standard input, closed after it
  bool with_stderr = true;             // false: standard error goes nowhere
  unsigned seconds = 0;                // above zero: killed once this time is up
};

// Runs a program with an argument vector (no shell), waits for it and collects its output.
CommandResult run_command(const std::vector<std::string>& argv, const RunOptions& options = {});

// The full path of a program on PATH, or none.
std::optional<std::string> find_program(const std::string& name);

}  // namespace tarvok::test
