#pragma once

#include <cerrno>
#include <cstdint>
#include <limits>

#include "base/bytes.hpp"

#include "platform/random_access.hpp"

namespace tarvok::test {

// Passes reads and writes to another file until `budget` bytes have been written: the write that
// crosses the budget writes what fits and then fails, as a full disk does. Truncation that
// shortens the file can be made to fail too, and so can every write after the first failure.
class FailingFile final : public RandomAccessFile {
 public:
  explicit FailingFile(RandomAccessFile& inner,
                       std::uint64_t budget = std::numeric_limits<std::uint64_t>::max())
      : inner_(inner), budget_(budget) {}

  std::uint64_t size() const override { return inner_.size(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return inner_.read_at(offset, out);
  }
  Status write_at(std::uint64_t offset, ByteView data) override {
    // After the failure only the rollback writes, over bytes that already exist.
    if (failed_ && keep_failing_) return fail(os_error("写入文件失败", EIO));
    if (failed_) return inner_.write_at(offset, data);
    if (data.size() <= budget_) {
      budget_ -= data.size();
      return inner_.write_at(offset, data);
    }
    TRY(inner_.write_at(offset, data.first(budget_)));
    budget_ = 0;
    failed_ = true;
    return fail(os_error("写入文件失败", ENOSPC));
  }
  Status truncate(std::uint64_t length) override {
    if (fail_truncate_ && length < size()) {
      failed_ = true;
      return fail(os_error("截断文件失败", EIO));
    }
    return inner_.truncate(length);
  }

  bool failed() const { return failed_; }
  void fail_truncate() { fail_truncate_ = true; }
  // Every write after the first failure fails too, as on a device that went away.
  void keep_failing() { keep_failing_ = true; }

 private:
  RandomAccessFile& inner_;
  std::uint64_t budget_;
  bool failed_ = false;
  bool fail_truncate_ = false;
  bool keep_failing_ = false;
};

// Passes everything to another file, except that the n-th write (counted from 1) reports success
// without landing as asked: dropped whole, or landed with its first byte flipped. What a disk
// or a driver that acknowledges a write it then loses does; the caller cannot tell.
class LosingFile final : public RandomAccessFile {
 public:
  enum class Loss { Drop, Flip };
  LosingFile(RandomAccessFile& inner, std::uint64_t nth, Loss loss)
      : inner_(inner), nth_(nth), loss_(loss) {}

  std::uint64_t size() const override { return inner_.size(); }
  Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return inner_.read_at(offset, out);
  }
  Status write_at(std::uint64_t offset, ByteView data) override {
    if (data.empty()) return inner_.write_at(offset, data);
    ++writes_;
    if (writes_ != nth_ && !(lose_all_ && writes_ > nth_)) return inner_.write_at(offset, data);
    lost_ = true;
    if (loss_ == Loss::Drop) return {};
    Bytes flipped(data.begin(), data.end());
    flipped[0] ^= 0xFF;
    return inner_.write_at(offset, flipped);
  }
  Status truncate(std::uint64_t length) override { return inner_.truncate(length); }

  bool lost() const { return lost_; }
  // Every later write is lost, as on a device that went bad.
  void lose_from_now_on() {
    nth_ = writes_ + 1;
    lose_all_ = true;
  }
  // Every later write lands.
  void land_from_now_on() {
    nth_ = 0;
    lose_all_ = false;
  }

 private:
  RandomAccessFile& inner_;
  std::uint64_t nth_;
  Loss loss_;
  std::uint64_t writes_ = 0;
  bool lost_ = false;
  bool lose_all_ = false;
};

}  // namespace tarvok::test
