#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarvok::sigtool {

using Command = std::function<int(const std::vector<std::string>& args)>;

struct CommandEntry {
  std::string usage;  // "usage: tarvok-sigtool NAME ..." without a final line break
  Command run;
};

// The sub-commands of tarvok-sigtool, filled by registrars in testsupport/sigtool/*.cpp.
std::map<std::string, CommandEntry>& commands();

struct Register {
  Register(const std::string& name, std::string usage, Command command) {
    commands()[name] = CommandEntry{std::move(usage), std::move(command)};
  }
};

// Writes the usage to the standard error stream; returns 2, the exit status of a bad call.
int usage_error(const std::string& usage);

// Whether the arguments ask for help ("--help" or "-h" anywhere).
bool asks_for_help(const std::vector<std::string>& args);

}  // namespace tarvok::sigtool
