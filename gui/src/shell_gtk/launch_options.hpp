#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"

namespace tarvok::shell_gtk {

inline constexpr std::chrono::milliseconds kSplashTimeout{8000};

struct LaunchOptions {
  bool automation = false;        // --automation: WebDriver may drive the window
  bool developer_extras = false;  // the web inspector; only in builds with automation
  std::string page;               // --page; empty: the page of the window entry
  std::chrono::milliseconds splash_timeout = kSplashTimeout;
  std::string remote_config;  // --remote-config; empty: the product's own address
};

// The command line after GTK took its own options. Builds without automation accept none of
// the test options; arguments that are not options are ignored.
Result<LaunchOptions> parse_launch_options(int argc, char** argv);

}  // namespace tarvok::shell_gtk
