#pragma once

// One file on disk per fuzz run, rewritten for each input, for the readers that take a path.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/bytes.hpp"

namespace tarvok::fuzz {

// A finding: said on stderr and ended with abort, which libFuzzer keeps as a crash.
[[noreturn]] inline void found(const char* target, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s %s\n", target, what, detail.c_str());
  std::abort();
}

// The run's work folder in $TMPDIR (else /tmp), removed with its file when the run exits; a
// finding aborts past that, so scripts/fuzz-smoke gives each run a TMPDIR it removes itself.
class WorkFolder {
 public:
  WorkFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz-work-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) found("fuzz", "no work folder", dir);
    dir_ = dir;
    file_ = dir + "/f";
  }
  ~WorkFolder() {
    (void)std::remove(file_.c_str());
    (void)::rmdir(dir_.c_str());
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const std::string& file() const { return file_; }

 private:
  std::string dir_;
  std::string file_;
};

inline const std::string& work_path() {
  static const WorkFolder folder;
  return folder.file();
}

inline void put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
    found("fuzz", "cannot write the work file", path);
  }
}

inline Bytes contents(const std::string& path) {
  Bytes out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) found("fuzz", "cannot read the work file", path);
  std::uint8_t buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
    out.insert(out.end(), buffer, buffer + n);
  }
  std::fclose(f);
  return out;
}

}  // namespace tarvok::fuzz
