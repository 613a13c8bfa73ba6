/*
 * Keeps a name-to-entry table of tarvok-sigtool sub-commands, plus shared usage and help helpers.
 */
#include "sigtool/commands.hpp"

#include <algorithm>
#include <cstdio>

namespace tarvok::sigtool {

std::map<std::string, CommandEntry>& commands() {
  // Function-local static, so registrars in other translation units can fill it during static
  // initialisation.
  static std::map<std::string, CommandEntry> table;
  return table;
}

int usage_error(const std::string& usage) {
  std::fprintf(stderr, "%s\n", usage.c_str());
  return 2;
}

bool asks_for_help(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h"; });
}

}  // namespace tarvok::sigtool
