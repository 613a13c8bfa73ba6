#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/file_identity.hpp"
#include "platform/random_access.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/runtime.hpp"

namespace tarvok {

// The file being signed, held open with an exclusive advisory lock from the first byte read until
// its signature is written. Move-only; dropping it closes the handle and ends the exclusive use.
class LockedFile {
 public:
  LockedFile(std::string path, int fd, std::uint64_t length, platform::FileState stamp)
      : path_(std::move(path)), fd_(fd), length_(length), stamp_(stamp) {}
  LockedFile(LockedFile&& other) noexcept
      : path_(std::move(other.path_)),
        fd_(std::exchange(other.fd_, -1)),
        length_(other.length_),
        stamp_(other.stamp_) {}
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // The size when opened, kept equal to the file's size by our own writes and truncations.
  std::uint64_t length() const { return length_; }
  // The file as it was at open, or after our own last write once restamp() recorded it: flock
  // is only advisory, so a program that ignores it can still write while we sign.
  const platform::FileState& stamp() const { return stamp_; }

 private:
  friend Status write_locked_file_at(LockedFile&, std::uint64_t, ByteView);
  friend Status truncate_locked_file(LockedFile&, std::uint64_t);
  friend Status restamp(LockedFile&);

  std::string path_;
  int fd_ = -1;
  std::uint64_t length_ = 0;
  platform::FileState stamp_;
};

// A regular file found by its path once, held by a handle that names it without opening it: what
// follows reaches this file whatever the path comes to lead to. Move-only.
class FoundFile {
 public:
  const std::string& path() const { return path_; }
  const platform::FileIdentity& identity() const { return identity_; }

 private:
  FoundFile(std::string path, platform::UniqueFd handle, platform::FileIdentity identity,
            unsigned mode)
      : path_(std::move(path)), handle_(std::move(handle)), identity_(identity), mode_(mode) {}
  friend Result<FoundFile> find_regular_file(const std::string& path);
  friend Result<LockedFile> lock_found_file(FoundFile found, const rt::Runtime& runtime);

  std::string path_;
  platform::UniqueFd handle_;
  platform::FileIdentity identity_;
  unsigned mode_ = 0;
};

// Looks the path up, links followed; refuses what is no regular file. Nothing is opened for
// reading or writing, so a device or pipe put there is never opened.
Result<FoundFile> find_regular_file(const std::string& path);

// The waits between exclusive-open attempts, in milliseconds.
inline constexpr std::uint64_t kOpenRetryWaitsMs[3] = {150, 350, 700};

// Opens the found file for reading and writing under flock(LOCK_EX|LOCK_NB), removing a missing
// owner-write bit first, and retries a held lock after each of kOpenRetryWaitsMs.
Result<LockedFile> lock_found_file(FoundFile found,
                                   const rt::Runtime& runtime = rt::Runtime::real());
// The same for the file the path leads to now.
Result<LockedFile> open_locked_file(const std::string& path,
                                    const rt::Runtime& runtime = rt::Runtime::real());

// Fills the whole buffer from the offset with positional reads.
Status read_at(const LockedFile& file, std::uint64_t offset, std::span<std::uint8_t> buffer);
// The first n bytes; refuses n beyond the current length without reading.
Result<Bytes> read_file_prefix(const LockedFile& file, std::uint64_t n);
Result<Bytes> read_whole_file(const LockedFile& file);
// The first n bytes without the length check.
Result<Bytes> read_leading_bytes(const LockedFile& file, std::uint64_t n);

Status write_locked_file_at(LockedFile& file, std::uint64_t offset, ByteView bytes);
Status truncate_locked_file(LockedFile& file, std::uint64_t length);

bool is_sharing_violation(const Error& error);

// A second descriptor of the held file: it keeps the file, and its lock, after the LockedFile is
// handed on and dropped.
Result<platform::UniqueFd> duplicate_descriptor(const LockedFile& file);

// The held file opened once more, for reading only, through its descriptor (so it is this file
// whatever its path leads to now), with the length and stamp of `file`: a check of what was
// written reads through a fresh open, never through state the writing descriptor may carry. The
// result holds no lock of its own; `file`'s keeps others out only while `file` is held.
Result<LockedFile> reopen_unlocked_for_reading(const LockedFile& file);

// The held file as it stands now.
Result<platform::FileState> current_stamp(const LockedFile& file);
// Whether the file differs from its stamp.
Result<bool> changed_since_stamp(const LockedFile& file);
// Takes the file as it is now as its stamp, after a write of our own.
Status restamp(LockedFile& file);

// A plain reader of a file that may be being signed: it takes flock(LOCK_SH|LOCK_NB), so it fails
// with a sharing violation while a LockedFile of the same file is open. Move-only.
class SharedFile {
 public:
  explicit SharedFile(int fd) : fd_(fd) {}
  SharedFile(SharedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SharedFile& operator=(SharedFile&& other) noexcept;
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;
  ~SharedFile();

  int fd() const { return fd_; }
  Result<std::uint64_t> size() const;
  // Fills the whole buffer from the offset with positional reads; the end of the file before
  // the buffer is full is an error.
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;

 private:
  int fd_ = -1;
};

Result<SharedFile> open_shared_file(const std::string& path);
// The same, only when the path, followed as find_regular_file follows it, still leads to the
// file as it stood in `expected`; none when it leads elsewhere or the file changed. Nothing
// else is ever opened.
Result<std::optional<SharedFile>> open_shared_file_if_unchanged(
    const std::string& path, const platform::FileState& expected);

// A file opened for shared reading, seen as positional reads at the length it had when it was
// opened: reads past what is left of a file that shrank since then fail.
class SharedFileSource final : public RandomAccess {
 public:
  SharedFileSource(const SharedFile& file, std::uint64_t size) : file_(file), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return file_.read_at(offset, out);
  }

 private:
  const SharedFile& file_;
  std::uint64_t size_;
};

}  // namespace tarvok
