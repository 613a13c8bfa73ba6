// tarvok-sigtool: a test tool that drives the core library from the command line for oracle
// scripts and checks. Not part of the product.
#include <cstdio>
#include <string>
#include <vector>

#include "sigtool/commands.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto& table = tarvok::sigtool::commands();
  if (args.empty() || table.find(args[0]) == table.end()) {
    std::fprintf(stderr, "usage: tarvok-sigtool <command> [args...]\ncommands:");
    for (const auto& [name, command] : table) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  const auto& command = table.at(args[0]);
  args.erase(args.begin());
  return command(args);
}
