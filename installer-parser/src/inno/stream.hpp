#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/byte_reader.hpp"
#include "base/error.hpp"
#include "inno/version.hpp"
#include "listing/decoder_memory.hpp"
#include "platform/read_window.hpp"

// The two header streams: a CRC-protected stream header, then chunks of at most 4096 bytes, each
// with its own CRC-32, whose concatenation is stored, zlib or LZMA1 data.
namespace tarvok::inno {

// Decompressed bytes allowed per header stream; a stream that yields more is refused, so a
// crafted stream cannot make the reader grow without bound.
inline constexpr std::uint64_t kHeaderStreamCap = 64ull << 20;

// Reads the CRC-checked chunks of one stream from the file region that holds its stored bytes.
class InnoBlockReader {
 public:
  InnoBlockReader(ReadWindow& file, std::uint64_t start, std::uint64_t stored_size);

  // Copies payload bytes; 0 at the end of the stream.
  Result<std::size_t> read(std::span<std::uint8_t> out);
  // The file position where reading stopped.
  std::uint64_t position() const { return position_; }

 private:
  ReadWindow* file_;
  std::uint64_t position_;
  std::uint64_t limit_;
  std::array<std::uint8_t, 4096> chunk_{};
  std::size_t chunk_pos_ = 0;
  std::size_t chunk_len_ = 0;
};

enum class StreamKind { Stored = 0, Zlib = 1, Lzma1 = 2 };

// The decompressed bytes of one header stream.
class InnoStreamReader {
 public:
  InnoStreamReader(InnoStreamReader&&) noexcept;
  InnoStreamReader& operator=(InnoStreamReader&&) noexcept;
  ~InnoStreamReader();

  // Decompressed bytes; 0 at the end of the stream.
  Result<std::size_t> read(std::span<std::uint8_t> out);
  // Fills the whole buffer or fails with "failed to fill whole buffer".
  Status read_exact(std::span<std::uint8_t> out);
  // Drops up to `n` bytes; gives how many, fewer only at the end of the stream.
  Result<std::uint64_t> discard(std::uint64_t n);

  StreamKind kind() const;
  std::uint64_t stored_size() const;
  // The most bytes the stream can still give: its cap, and for stored data what is left of it.
  std::uint64_t bytes_left() const;
  // The file position where reading stopped, for the next stream.
  std::uint64_t end_position() const;

  struct Impl;

 private:
  friend Result<InnoStreamReader> open_header_stream(ReadWindow&, std::uint64_t, const InnoVersion&,
                                                     std::uint64_t, listing::DecoderCharge);
  friend Result<InnoStreamReader> open_header_stream(ByteView, std::uint64_t, const InnoVersion&,
                                                     std::uint64_t, listing::DecoderCharge);
  explicit InnoStreamReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens the stream whose header starts at `position` in the file; the reader reads through
// `file`, which must outlive it. With a charge, the decoder's state and LZMA dictionary are held
// in the account until the stream ends, the dictionary no larger than the charge allows.
Result<InnoStreamReader> open_header_stream(ReadWindow& file, std::uint64_t position,
                                            const InnoVersion& version,
                                            std::uint64_t cap = kHeaderStreamCap,
                                            listing::DecoderCharge charge = {});
// The same over bytes held by the caller, who keeps them alive.
Result<InnoStreamReader> open_header_stream(ByteView file, std::uint64_t position,
                                            const InnoVersion& version,
                                            std::uint64_t cap = kHeaderStreamCap,
                                            listing::DecoderCharge charge = {});

}  // namespace tarvok::inno
