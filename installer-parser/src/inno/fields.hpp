#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "inno/stream.hpp"
#include "inno/text.hpp"
#include "inno/version.hpp"
#include "listing/account.hpp"

// The field encodings shared by the setup header and every entry record.
namespace tarvok::inno {

// UTF-8 takes at most three bytes for each byte of a stored text.
inline constexpr std::uint64_t kDecodedPerStored = 3;

// With an account, every buffer whose size a length or count in the stream drives is charged to
// it before it is allocated, and a field the account has no room for fails the reading with the
// listing's memory bound.
class FieldReader {
 public:
  FieldReader(InnoStreamReader& stream, const InnoVersion& version,
              listing::ListingAccount* account = nullptr)
      : stream_(stream), version_(version), scratch_hold_(account), kept_(account) {}

  const InnoVersion& version() const { return version_; }
  InnoStreamReader& stream() { return stream_; }

  Result<std::uint8_t> u8();
  Result<std::uint16_t> u16();
  Result<std::uint32_t> u32();
  Result<std::uint64_t> u64();
  Result<std::int16_t> i16();
  Result<std::int32_t> i32();
  Result<bool> boolean();
  // An 8-byte value when `wide`, else a 4-byte one.
  Result<std::uint64_t> u32_or_u64(bool wide);
  Status bytes(std::span<std::uint8_t> out) { return stream_.read_exact(out); }

  // A 4-byte length, then that many bytes, gathered as they arrive. The charge lasts while the
  // field is read: a caller that keeps the bytes holds them (`hold`) or counts them as its own.
  Result<Bytes> counted_bytes();
  // `length` bytes, gathered as counted_bytes gathers them.
  Result<Bytes> gathered(std::uint64_t length);
  // The decoded text is charged while it is decoded, as the bytes are.
  Result<std::optional<std::string>> counted_text(TextEncoding encoding);
  // The text of stored bytes, charged while it is decoded.
  Result<std::string> decoded(TextEncoding encoding, ByteView bytes);
  // Charges `bytes` that the caller keeps, held as long as the reader lives.
  Status hold(std::uint64_t bytes);
  // A 4-byte length, then that many bytes dropped; stops quietly at the end of the stream.
  Status skip_counted();
  // A counted field that is read and dropped; missing bytes fail. Gives the field's length.
  Result<std::uint32_t> skip_counted_strict();
  // A byte whose valid values are 0 .. range-1.
  Result<std::uint8_t> enum_byte(std::uint8_t range);
  Status skip(std::uint64_t n);

  // Drops the entry conditions and Windows version range blocks.
  Status skip_entry_conditions();
  Status skip_windows_version_range();

 private:
  Status gather(Bytes& out, std::uint64_t length, listing::BufferHold& hold);

  InnoStreamReader& stream_;
  InnoVersion version_;
  // One buffer serves every text, held at its capacity as long as it lives.
  Bytes scratch_;
  listing::BufferHold scratch_hold_;
  listing::BufferHold kept_;
};

// Packed flag bits: one bit per flag whose gate holds, least significant bit first.
class FlagBits {
 public:
  explicit FlagBits(FieldReader& in) : in_(in) {}

  // Reads the next bit when `present`; ORs `value` into the result when it is set.
  Status flag(bool present, std::uint64_t value);
  // Reads the next bit when `present`; true when it is set.
  Result<bool> next(bool present);
  // Pads the set: one more byte when it took exactly 3, or up to `fill_to` bytes when given.
  Status finish(std::optional<std::size_t> fill_to = std::nullopt);
  std::uint64_t value() const { return value_; }
  std::size_t bytes_read() const { return bytes_; }

 private:
  FieldReader& in_;
  std::uint64_t value_ = 0;
  std::size_t bits_ = 0;
  std::size_t bytes_ = 0;
  std::uint8_t current_ = 0;
};

// The flag a bitness byte implies: `bits32` for 1, `bits64` for 2, nothing otherwise.
constexpr std::uint64_t bitness_flag(std::uint8_t bitness, std::uint64_t bits32,
                                     std::uint64_t bits64) {
  return bitness == 1 ? bits32 : bitness == 2 ? bits64 : 0;
}

// The error of an enumeration byte outside its range.
Error invalid_enum_value();

}  // namespace tarvok::inno
