#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvok::test {

struct CommandResult {
  int exit_code = -1;  // -1 when the program could not run or was killed
  std::string output;  // standard output and standard error together
};

// Runs a program with an argument vector (no shell), waits for it and collects its output.
CommandResult run_command(const std::vector<std::string>& argv);

// The full path of a program on PATH, or none.
std::optional<std::string> find_program(const std::string& name);

}  // namespace tarvok::test
