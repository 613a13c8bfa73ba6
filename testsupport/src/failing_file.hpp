#pragma once

#include <cstdint>
#include <limits>

#include "random_access.hpp"

namespace tarvok::fixture {

// A file in memory that runs out of space after `budget` written bytes: the write that crosses
// the budget writes what fits and then fails, as a full disk does. Truncation can be made to
// fail too.
class FailingFile final : public MemoryFile {
 public:
  explicit FailingFile(Bytes data, std::uint64_t budget = std::numeric_limits<std::uint64_t>::max())
      : MemoryFile(std::move(data)), budget_(budget) {}

  Status write_at(std::uint64_t offset, ByteView data) override {
    // After the failure only the rollback writes, over bytes that already exist.
    if (failed_) return MemoryFile::write_at(offset, data);
    if (data.size() <= budget_) {
      budget_ -= data.size();
      return MemoryFile::write_at(offset, data);
    }
    TRY(MemoryFile::write_at(offset, data.first(budget_)));
    budget_ = 0;
    failed_ = true;
    return fail(Error::os("写入文件失败: No space left on device", 28));
  }
  Status truncate(std::uint64_t length) override {
    if (fail_truncate_ && length < size())
      return fail(Error::os("截断文件失败: Input/output error", 5));
    return MemoryFile::truncate(length);
  }

  bool failed() const { return failed_; }
  void fail_truncate() { fail_truncate_ = true; }

 private:
  std::uint64_t budget_;
  bool failed_ = false;
  bool fail_truncate_ = false;
};

}  // namespace tarvok::fixture
