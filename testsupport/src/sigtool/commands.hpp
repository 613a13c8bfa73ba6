#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarvok::sigtool {

using Command = std::function<int(const std::vector<std::string>& args)>;

// The sub-commands of tarvok-sigtool, filled by registrars in testsupport/sigtool/*.cpp.
std::map<std::string, Command>& commands();

struct Register {
  Register(const std::string& name, Command command) { commands()[name] = std::move(command); }
};

}  // namespace tarvok::sigtool
