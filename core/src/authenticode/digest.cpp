#include "authenticode/digest.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "base/byte_reader.hpp"
#include "base/encoding.hpp"
#include "base/le.hpp"
#include "formats/cab.hpp"
#include "formats/pe.hpp"
#include "platform/locked_file.hpp"

namespace tarvok {
namespace {

constexpr std::uint64_t kChunk = 1024 * 1024;
// Below this a piece is hashed on the calling thread.
constexpr std::size_t kParallelMinimum = 64 * 1024;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

struct Chunk {
  std::uint64_t offset = 0;
  ByteView bytes;  // empty at the end
};

// Fills a buffer with the next bytes of the input; 0 at its end.
using Fill = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

// Reads the chunks of an input in order, each once, the next one on a helper thread while the
// caller hashes the current one, so that reading the file overlaps hashing. Two buffers; a
// chunk stays valid until the following call of next(). An input known to fit one chunk is read
// on the caller's thread.
class ReadAhead {
 public:
  ReadAhead(Fill fill, std::size_t chunk, bool one_chunk) : fill_(std::move(fill)) {
    for (Slot& slot : slots_) slot.buffer.resize(chunk);
    if (!one_chunk) thread_ = std::thread([this] { run(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  Result<Chunk> next() {
    if (!thread_.joinable()) {
      if (taken_ > 0) return Chunk{};
      ++taken_;
      Slot& slot = slots_[0];
      TRY_ASSIGN(slot.length, fill_(slot.buffer));
      return Chunk{0, ByteView(slot.buffer.data(), slot.length)};
    }
    std::unique_lock lock(mutex_);
    if (taken_ > 0) slots_[(taken_ - 1) % 2].full = false;  // the caller is done with it
    changed_.notify_all();
    Slot& slot = slots_[taken_ % 2];
    changed_.wait(lock, [&] { return slot.full || slot.error || slot.last; });
    if (slot.error) return fail(*slot.error);
    if (!slot.full) return Chunk{};
    ++taken_;
    return Chunk{slot.offset, ByteView(slot.buffer.data(), slot.length)};
  }

 private:
  struct Slot {
    Bytes buffer;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    bool full = false;
    bool last = false;  // no chunk will come into this slot any more
    std::optional<Error> error;
  };

  void run() {
    std::uint64_t offset = 0;
    for (std::size_t i = 0;; ++i) {
      Slot& slot = slots_[i % 2];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !slot.full || stop_; });
        if (stop_) return;
      }
      auto read = fill_(slot.buffer);
      std::lock_guard lock(mutex_);
      if (!read) {
        slot.error = std::move(read.error());
        changed_.notify_all();
        return;
      }
      if (*read == 0) {
        slot.last = true;
        changed_.notify_all();
        return;
      }
      slot.offset = offset;
      slot.length = *read;
      slot.full = true;
      offset += *read;
      changed_.notify_all();
    }
  }

  Fill fill_;
  std::size_t taken_ = 0;
  Slot slots_[2];
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::thread thread_;
};

// The chunks of [start, end) of a locked file; offsets in the chunks count from `start`.
ReadAhead read_range(const LockedFile& file, std::uint64_t start, std::uint64_t end) {
  const std::uint64_t chunk = std::min(end - start, kChunk);
  std::uint64_t next = start;
  Fill fill = [&file, next, end](std::span<std::uint8_t> buffer) mutable -> Result<std::size_t> {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - next, buffer.size()));
    TRY(read_at(file, next, buffer.first(n)));
    next += n;
    return n;
  };
  return ReadAhead(std::move(fill), static_cast<std::size_t>(chunk), end - start <= kChunk);
}

}  // namespace

std::string_view digest_algorithm_oid(DigestAlgorithm alg) {
  switch (alg) {
    case DigestAlgorithm::Sha1:
      return "1.3.14.3.2.26";
    case DigestAlgorithm::Sha256:
      return "2.16.840.1.101.3.4.2.1";
    case DigestAlgorithm::Sha384:
      return "2.16.840.1.101.3.4.2.2";
    case DigestAlgorithm::Sha512:
      return "2.16.840.1.101.3.4.2.3";
  }
  return "1.3.14.3.2.26";
}

// Each hasher beyond the first runs on a thread of its own; update() hands every worker the same
// view and returns once all have hashed it, so the caller's buffer is never copied and never
// outlived.
class HasherSet::Workers {
 public:
  explicit Workers(std::vector<crypto::Hasher>& hashers) : hashers_(hashers) {
    for (std::size_t i = 1; i < hashers_.size(); ++i) {
      threads_.emplace_back([this, i] { run(i); });
    }
  }
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void update(ByteView bytes) {
    {
      std::lock_guard lock(mutex_);
      bytes_ = bytes;
      pending_ = threads_.size();
      ++generation_;
    }
    start_.notify_all();
    hashers_[0].update(bytes);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
  }

 private:
  void run(std::size_t index) {
    std::uint64_t seen = 0;
    for (;;) {
      ByteView bytes;
      {
        std::unique_lock lock(mutex_);
        start_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        bytes = bytes_;
      }
      hashers_[index].update(bytes);
      std::lock_guard lock(mutex_);
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::vector<crypto::Hasher>& hashers_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  ByteView bytes_;
  std::size_t pending_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};

HasherSet::HasherSet(std::span<const DigestAlgorithm> ids) {
  hashers_.reserve(ids.size());
  for (DigestAlgorithm id : ids) hashers_.emplace_back(id);
}

HasherSet::~HasherSet() = default;

void HasherSet::update(ByteView bytes) {
  if (bytes.empty()) return;
  // Handing a few bytes to other threads costs more than hashing them here.
  if (hashers_.size() < 2 || bytes.size() < kParallelMinimum) {
    for (crypto::Hasher& h : hashers_) h.update(bytes);
    return;
  }
  if (!workers_) workers_ = std::make_unique<Workers>(hashers_);
  workers_->update(bytes);
}

DigestList HasherSet::finish() {
  workers_.reset();
  DigestList out;
  out.reserve(hashers_.size());
  for (crypto::Hasher& h : hashers_) out.emplace_back(h.algorithm(), h.finish());
  return out;
}

Status hash_file_ranges(const LockedFile& file, std::uint64_t start, std::uint64_t end,
                        std::vector<ExcludedRange> excluded, HasherSet& set) {
  if (start >= end) return {};
  std::erase_if(excluded, [&](const ExcludedRange& r) {
    return r.length == 0 || !(r.offset < end && start < saturating_add(r.offset, r.length));
  });
  std::stable_sort(
      excluded.begin(), excluded.end(),
      [](const ExcludedRange& a, const ExcludedRange& b) { return a.offset < b.offset; });
  ReadAhead reader = read_range(file, start, end);
  for (;;) {
    TRY_ASSIGN(const Chunk chunk, reader.next());
    if (chunk.bytes.empty()) break;
    const std::uint64_t pos = start + chunk.offset;
    const std::uint64_t chunk_end = pos + chunk.bytes.size();
    std::uint64_t cur = pos;
    for (const ExcludedRange& r : excluded) {
      const std::uint64_t r_end = saturating_add(r.offset, r.length);
      if (r_end <= cur) continue;
      if (r.offset >= chunk_end) break;
      if (r.offset > cur) set.update(chunk.bytes.subspan(cur - pos, r.offset - cur));
      cur = std::min(r_end, chunk_end);
    }
    if (cur < chunk_end) set.update(chunk.bytes.subspan(cur - pos, chunk_end - cur));
  }
  return {};
}

Result<DigestList> digest_pe(const LockedFile& file, std::span<const DigestAlgorithm> ids) {
  TRY_CONTEXT(const Bytes header, read_pe_signing_header(file), "解析 PE 头");
  TRY_CONTEXT(const PeSigningLayout layout, locate_pe_headers(header, file.length()), "解析 PE 头");
  HasherSet set(ids);
  const std::uint64_t end = layout.has_cert_table() ? layout.cert_table_offset : file.length();
  TRY(hash_file_ranges(file, 0, end, {{layout.checksum_offset, 4}, {layout.cert_dir_offset, 8}},
                       set));
  if (!layout.has_cert_table()) {
    static constexpr std::uint8_t kZeros[8] = {};
    set.update(ByteView(kZeros, (8 - file.length() % 8) % 8));
  }
  return set.finish();
}

Result<DigestList> digest_cab(const LockedFile& file, std::span<const DigestAlgorithm> ids) {
  const std::uint64_t size = file.length();
  TRY_ASSIGN(Bytes first, read_leading_bytes(file, std::min<std::uint64_t>(size, 65536)));
  TRY_CONTEXT(const CabHeader h, parse_cab_header(first, size), "解析 CAB 头");
  TRY_ASSIGN(const CabFolderTable table, read_cab_folder_table(file, std::move(first), h));
  const Bytes& head = table.head;
  const std::uint64_t start = table.start;
  const std::uint64_t table_end = table.end;
  if (size < table_end) return fail("CAB 结构异常：CFFOLDER 越界");
  if (table_end > head.size()) return fail("CFFOLDER 越界");

  HasherSet set(ids);
  ByteView b(head);
  set.update(b.subspan(0, 4));
  if (h.has_reserve()) {
    set.update(b.subspan(8, 22));
    set.update(b.subspan(30, 2));
    set.update(b.subspan(32, 2));
    set.update(b.subspan(56, 4));
    if (table_end > h.signature_offset) return fail("CAB 结构异常：CFFOLDER 越过签名起点");
    set.update(b.subspan(start, table_end - start));
    TRY(hash_file_ranges(file, table_end, h.signature_offset, {}, set));
    return set.finish();
  }
  // As it will hash once a 24-byte signature area follows the fixed header.
  const ByteReader r(b);
  TRY_ASSIGN(const std::uint32_t cabinet_size, r.u32le(cab::kCabinetSize));
  TRY_ASSIGN(const std::uint32_t files_offset, r.u32le(cab::kFilesOffset));
  Bytes fixed;
  le::put_u32(fixed, cabinet_size + 24);
  fixed.insert(fixed.end(), b.begin() + 12, b.begin() + 16);
  le::put_u32(fixed, files_offset + 24);
  fixed.insert(fixed.end(), b.begin() + 20, b.begin() + 30);
  le::put_u16(fixed, static_cast<std::uint16_t>(h.flags | kCabReservePresent));
  fixed.insert(fixed.end(), b.begin() + 32, b.begin() + 34);
  fixed.insert(fixed.end(), 4, 0);
  for (std::uint64_t i = 0; i < h.folder_count; ++i) {
    const std::uint64_t entry = start + cab::kFolderEntrySize * i;
    TRY_ASSIGN(const std::uint32_t data_start, r.u32le(entry));
    le::put_u32(fixed, data_start + 24);
    fixed.insert(fixed.end(), b.begin() + static_cast<std::ptrdiff_t>(entry + 4),
                 b.begin() + static_cast<std::ptrdiff_t>(entry + 8));
  }
  set.update(fixed);
  TRY(hash_file_ranges(file, table_end, size, {}, set));
  return set.finish();
}

Result<FileSha256> hash_file_sha256(const std::string& path) {
  TRY_ASSIGN(SharedFile file, open_shared_file(path));
  crypto::Hasher hasher(DigestAlgorithm::Sha256);
  {
    ReadAhead reader([&file](std::span<std::uint8_t> buffer) { return file.read_some(buffer); },
                     kChunk, false);
    for (;;) {
      TRY_ASSIGN(const Chunk chunk, reader.next());
      if (chunk.bytes.empty()) break;
      hasher.update(chunk.bytes);
    }
  }
  TRY_ASSIGN(const std::uint64_t size, file.size());
  return FileSha256{size, encoding::hex(hasher.finish())};
}

}  // namespace tarvok
