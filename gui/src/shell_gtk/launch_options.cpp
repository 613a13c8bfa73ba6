#include "shell_gtk/launch_options.hpp"

#include <charconv>
#include <string_view>

namespace tarvok::shell_gtk {

Result<LaunchOptions> parse_launch_options(int argc, char** argv) {
  LaunchOptions options;
#ifdef TARVOK_AUTOMATION
  options.developer_extras = true;
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, 2) != "--") continue;
#ifdef TARVOK_AUTOMATION
    const bool has_value = i + 1 < argc;
    if (arg == "--automation") {
      options.automation = true;
      continue;
    }
    if (arg == "--page" && has_value) {
      const std::string_view page = argv[++i];
      if (page.empty() || page.front() != '/')
        return tl::unexpected(Error("--page needs a path from /"));
      options.page = std::string(page);
      continue;
    }
    if (arg == "--splash-timeout-ms" && has_value) {
      const std::string_view text = argv[++i];
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
        return tl::unexpected(Error("--splash-timeout-ms needs a positive number"));
      }
      options.splash_timeout = std::chrono::milliseconds(value);
      continue;
    }
    if (arg == "--remote-config" && has_value) {
      options.remote_config = argv[++i];
      continue;
    }
#endif
    return tl::unexpected(Error("unknown option " + std::string(arg)));
  }
  return options;
}

}  // namespace tarvok::shell_gtk
