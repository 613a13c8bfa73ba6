#include "sigtool/commands.hpp"

namespace tarvok::sigtool {

std::map<std::string, Command>& commands() {
  static std::map<std::string, Command> table;
  return table;
}

}  // namespace tarvok::sigtool
