/*
 * Reads the command line three ways. A check for help and a check for the inspector both run
 * before GTK starts. A full parse runs after GTK has removed its own options. Test options exist
 * only in builds with TARVOK_AUTOMATION; in other builds every argument starting with -- is
 * refused, and the usage text lists none of them.
 */
#include "shell_gtk/launch_options.hpp"

#include <charconv>
#include <string_view>

namespace tarvok::shell_gtk {

// Scans from argv[1], past the program name, and any position counts, so "file --help" also asks
// for help.
bool asks_for_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

// With automation the inspector is allowed unless --without-inspector appears anywhere; without
// automation the answer is false whatever the arguments say.
bool inspector_environment_allowed(int argc, char** argv) {
#ifdef TARVOK_AUTOMATION
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--without-inspector") return false;
  }
  return true;
#else
  (void)argc;
  (void)argv;
  return false;
#endif
}

std::string launch_usage() {
  std::string usage =
      "Usage: tarvok [options]\n"
      "Tarvok, the self-service signing client. A second start on the same data folder shows the\n"
      "running window.\n"
      "\n"
      "Options:\n"
      "  -h, --help                 show this text and end\n";
#ifdef TARVOK_AUTOMATION
  usage +=
      "\n"
      "Test options of this build (the program users run has none):\n"
      "  --automation               let WebDriver drive the window\n"
      "  --page PATH                open PATH of the embedded page files instead of the main page\n"
      "  --splash-timeout-ms N      restore the main window N ms after the splash at the latest\n"
      "  --start-dialog-ms N        close the dialog of a start that cannot go on after N ms\n"
      "  --remote-config URL        fetch the remote configuration from URL\n"
      "  --without-inspector        ignore the inspector variables, as the program users run "
      "does\n";
#endif
  usage +=
      "\n"
      "GTK's own options (such as --display) are accepted too.\n"
      "The data folder is $APPDATA, else $XDG_CONFIG_HOME, else ~/.config, joined with Tarvok.\n";
  return usage;
}

Result<LaunchOptions> parse_launch_options(int argc, char** argv) {
  LaunchOptions options;
#ifdef TARVOK_AUTOMATION
  options.developer_extras = true;
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Only arguments starting with -- are options here. "-h" and plain words are skipped.
    if (arg.substr(0, 2) != "--") continue;
#ifdef TARVOK_AUTOMATION
    // has_value guards each ++i below. A value option given as the last argument matches nothing
    // and ends in the unknown-option error.
    const bool has_value = i + 1 < argc;
    if (arg == "--automation") {
      options.automation = true;
      continue;
    }
    if (arg == "--without-inspector") continue;  // taken before GTK started
    if (arg == "--page" && has_value) {
      // The path must start with '/', as in "/test.html"; an empty value is refused too.
      const std::string_view page = argv[++i];
      if (page.empty() || page.front() != '/')
        return tl::unexpected(Error("--page needs a path from /"));
      options.page = std::string(page);
      continue;
    }
    if ((arg == "--splash-timeout-ms" || arg == "--start-dialog-ms") && has_value) {
      const std::string_view text = argv[++i];
      unsigned value = 0;
      // from_chars must use up the whole text and give a nonzero value: "250" gives 250 ms, while
      // "250ms", "-5" and "0" are errors.
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
        return tl::unexpected(Error(std::string(arg) + " needs a positive number"));
      }
      (arg == "--splash-timeout-ms" ? options.splash_timeout : options.start_dialog_timeout) =
          std::chrono::milliseconds(value);
      continue;
    }
    if (arg == "--remote-config" && has_value) {
      options.remote_config = argv[++i];
      continue;
    }
#endif
    // Reached for every -- argument not matched above, which in builds without automation means
    // every one.
    return tl::unexpected(Error("unknown option " + std::string(arg)));
  }
  return options;
}

}  // namespace tarvok::shell_gtk
