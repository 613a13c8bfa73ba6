#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "runtime/runtime.hpp"

namespace tarvok::timestamp::testing {

// A private folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("tarvok-ts-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Clocks that only move when the test moves them.
struct ManualClocks {
  std::mutex mutex;
  rt::SteadyTime steady{std::chrono::hours(1000)};
  rt::WallTime wall{std::chrono::seconds(1'700'000'000)};

  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex);
    steady += d;
    wall += d;
  }
  rt::Runtime runtime() {
    rt::Runtime r = rt::Runtime::real();
    r.now = [this] {
      std::lock_guard lock(mutex);
      return steady;
    };
    r.wall_now = [this] {
      std::lock_guard lock(mutex);
      return wall;
    };
    r.sleep = [this](std::chrono::milliseconds d) { advance(d); };
    return r;
  }
};

}  // namespace tarvok::timestamp::testing
