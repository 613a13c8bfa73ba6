#pragma once

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "test_util.hpp"

// What the settings-file tests share.
namespace tarvok::shell {

// An auto-save delay that no test waits out: only flush_all() or the store's end saves.
inline constexpr auto kNever = std::chrono::hours(1);

// What the settings file holds before a test touches it.
inline constexpr const char* kContent = R"({"accounts": "a"})";

inline nlohmann::json read_json(const std::filesystem::path& p) {
  return nlohmann::json::parse(test::read_text(p));
}

}  // namespace tarvok::shell
