#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "platform/file_identity.hpp"

namespace tarvok::test {

// A private folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes the bytes to a file of that name inside the folder and returns its path.
  std::filesystem::path put(const std::string& name, const Bytes& bytes) const;

 private:
  std::filesystem::path path_;
};

// Sets or clears the immutable flag of a file or folder; false when the file system or the user
// cannot.
bool set_immutable(const std::filesystem::path& path, bool on);

// Another user of this machine, made with useradd when missing, to own files that are not the
// tester's; none unless the tests run as root.
struct OtherUser {
  std::string name;
  uid_t uid;
  gid_t gid;
};
std::optional<OtherUser> other_user();

// The whole content of a file; empty when it cannot be read.
Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& bytes);
// The file as it stands now, as a sign takes it after its write.
Result<platform::FileState> file_state(const std::filesystem::path& path);
// The content of a gzip file, e.g. a committed installer; empty when it cannot be read.
Bytes gunzip_file(const std::filesystem::path& path);
// A committed file under tests/fixtures, e.g. "files/pe32.exe".
Bytes fixture_file(const std::string& relative, const std::filesystem::path& fixtures_dir);

}  // namespace tarvok::test
