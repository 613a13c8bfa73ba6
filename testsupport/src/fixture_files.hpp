#pragma once

#include <filesystem>
#include <string>

#include "base/bytes.hpp"
#include "file_fixture.hpp"

// The committed files of tests/fixtures/files, for test programs (which define
// TARVOK_FIXTURES_DIR).
namespace tarvok::test {

inline std::string fixture_path(const std::string& name) {
  return std::string(TARVOK_FIXTURES_DIR) + "/files/" + name;
}

inline Bytes read_fixture(const std::string& name) {
  return read_file(fixture_path(name));
}

// A private copy in the folder, so that locking and the read-only handling never touch the fixture.
inline std::string copy_fixture(const TempDir& dir, const std::string& name) {
  const std::filesystem::path copy = dir.path() / name;
  std::filesystem::copy_file(fixture_path(name), copy);
  return copy.string();
}

// The cabinet fixture without a signature area, its data run on to `size` bytes that are all
// on disk (no hole).
inline Bytes cabinet_of_size(std::size_t size) {
  Bytes cab = read_fixture("plain.cab");
  for (std::size_t i = cab.size(); i < size; ++i) cab.push_back(static_cast<std::uint8_t>(i * 7));
  return cab;
}

inline std::string put_file(const TempDir& dir, const std::string& name, ByteView data) {
  return dir.put(name, Bytes(data.begin(), data.end())).string();
}

}  // namespace tarvok::test
