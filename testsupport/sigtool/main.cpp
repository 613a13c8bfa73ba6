// tarvok-sigtool: a test tool that drives the core library from the command line for oracle
// scripts and checks. Not part of the product.
#include <cstdio>
#include <string>
#include <vector>

#include "sigtool/commands.hpp"

namespace {

void print_overview(std::FILE* out) {
  std::fprintf(out,
               "usage: tarvok-sigtool <command> [args...]   (<command> --help for its usage)\n"
               "commands:");
  for (const auto& [name, command] : tarvok::sigtool::commands()) {
    std::fprintf(out, " %s", name.c_str());
  }
  std::fprintf(out, "\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto& table = tarvok::sigtool::commands();
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    print_overview(stdout);
    return 0;
  }
  const auto found = args.empty() ? table.end() : table.find(args[0]);
  if (found == table.end()) {
    print_overview(stderr);
    return 2;
  }
  args.erase(args.begin());
  // Help is answered before a command can take "--help" for a path or a value.
  if (tarvok::sigtool::asks_for_help(args)) {
    std::printf("%s\n", found->second.usage.c_str());
    return 0;
  }
  return found->second.run(args);
}
