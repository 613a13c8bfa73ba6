#pragma once

#include <memory>
#include <string_view>

#include "shell/app_context.hpp"

namespace tarvok::app {

inline constexpr std::string_view kProductName = "Tarvok";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kMainWindowTitle = "Tarvok 自助签名客户端";

// Assembles the application's fixed configuration around the page's files.
shell::AppContext app_context_builder(std::shared_ptr<const shell::AssetProvider> assets);

}  // namespace tarvok::app
