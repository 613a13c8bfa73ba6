#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"

namespace tarvok::shell_gtk {

inline constexpr std::chrono::milliseconds kSplashTimeout{8000};
inline constexpr std::chrono::milliseconds kStartDialogTimeout{30000};

struct LaunchOptions {
  bool automation = false;        // --automation: WebDriver may drive the window
  bool developer_extras = false;  // the web inspector; only in builds with automation
  std::string page;               // --page; empty: the page of the window entry
  std::chrono::milliseconds splash_timeout = kSplashTimeout;
  std::string remote_config;  // --remote-config; empty: the product's own address
  // How long the dialog of a start that cannot go on stays (--start-dialog-ms in tests).
  std::chrono::milliseconds start_dialog_timeout = kStartDialogTimeout;
};

// True when the command line asks for the usage (--help or -h): answered before any display
// is needed.
bool asks_for_help(int argc, char** argv);

// Whether the web inspector may be opened from the environment: only in builds with the
// automation entry (WebDriver reaches the window that way), and there not with
// --without-inspector, which lets a test see the program users run. Read before GTK starts.
bool inspector_environment_allowed(int argc, char** argv);

// The usage of this build: the options it accepts.
std::string launch_usage();

// The command line after GTK took its own options. Builds without automation accept none of
// the test options; arguments that are not options are ignored.
Result<LaunchOptions> parse_launch_options(int argc, char** argv);

}  // namespace tarvok::shell_gtk
