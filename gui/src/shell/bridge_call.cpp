#include "shell/bridge_call.hpp"

#include <fmt/format.h>

namespace tarvok::shell {

std::string unknown_command_text(std::string_view name) {
  return fmt::format("command {} not found", name);
}

}  // namespace tarvok::shell
