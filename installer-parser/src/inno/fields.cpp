/*
 * Reads the little-endian numbers, counted byte and text fields, skips, enumeration bytes and
 * packed flag sets that make up the setup header and entry records. FieldReader wraps an
 * InnoStreamReader together with the version that decides which optional blocks exist. Every
 * buffer whose size comes from the stream is charged through listing buffer holds to the optional
 * account before it grows. FlagBits pulls flag bytes through a FieldReader only when bits are
 * asked for, so its flag calls must follow the stored bit order, and finish must run after the
 * last flag to consume the padding.
 */
#include "inno/fields.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tarvok::inno {
namespace {

// Builds T from sizeof(T) bytes, least significant first: bytes 34 12 give 0x1234 as uint16, and
// FF FF read as int16 narrow to -1. A short read fails through TRY before any value is formed.
template <typename T>
Result<T> load(InnoStreamReader& s) {
  std::array<std::uint8_t, sizeof(T)> b{};
  TRY(s.read_exact(b));
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t{b[i]} << (8 * i);
  return static_cast<T>(v);
}

// The most by which gather grows a buffer at a time, so a large declared length allocates at most
// 64 KiB ahead of the bytes actually read.
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::string_view kFieldWhat = "a field of the Inno setup header";

}  // namespace

Error invalid_enum_value() {
  return Error(
      "The conversion failed because the source bytes are not a valid value of the destination "
      "type.");
}

Result<std::uint8_t> FieldReader::u8() {
  return load<std::uint8_t>(stream_);
}
Result<std::uint16_t> FieldReader::u16() {
  return load<std::uint16_t>(stream_);
}
Result<std::uint32_t> FieldReader::u32() {
  return load<std::uint32_t>(stream_);
}
Result<std::uint64_t> FieldReader::u64() {
  return load<std::uint64_t>(stream_);
}
Result<std::int16_t> FieldReader::i16() {
  return load<std::int16_t>(stream_);
}
Result<std::int32_t> FieldReader::i32() {
  return load<std::int32_t>(stream_);
}

// Any nonzero byte counts as true, not only 1.
Result<bool> FieldReader::boolean() {
  TRY_ASSIGN(const std::uint8_t b, u8());
  return b != 0;
}

Result<std::uint64_t> FieldReader::u32_or_u64(bool wide) {
  if (wide) return u64();
  TRY_ASSIGN(const std::uint32_t v, u32());
  return std::uint64_t{v};
}

// Grows `out` in steps of at most kPiece and reads only the new tail each time, e.g. a length of
// 150000 goes through sizes 65536, 131072 and 150000. A truncated stream therefore fails at most
// one piece past its real data. A length of 0 leaves `out` empty and reads nothing.
Status FieldReader::gather(Bytes& out, std::uint64_t length, listing::BufferHold& hold) {
  // Never reserve by the declared length: the bytes must arrive first.
  out.clear();
  while (out.size() < length) {
    const std::size_t old = out.size();
    const std::size_t size =
        old + static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - old));
    // The charge comes before the resize, so a refused charge fails before any memory is added.
    TRY(listing::grow_charged(out, size, length, hold, kFieldWhat));
    out.resize(size);
    TRY(stream_.read_exact(std::span<std::uint8_t>(out).subspan(old)));
  }
  return {};
}

// The hold is local, so its charge ends when this returns; the caller then keeps the bytes
// uncharged unless it calls hold.
Result<Bytes> FieldReader::gathered(std::uint64_t length) {
  listing::BufferHold hold(kept_.account());
  Bytes out;
  TRY(gather(out, length, hold));
  return out;
}

Result<Bytes> FieldReader::counted_bytes() {
  TRY_ASSIGN(const std::uint32_t length, u32());
  return gathered(length);
}

Result<std::optional<std::string>> FieldReader::counted_text(TextEncoding encoding) {
  TRY_ASSIGN(const std::uint32_t length, u32());
  // A zero length yields an empty optional and reads no bytes.
  if (length == 0) return std::optional<std::string>();
  // The bytes gather in one buffer that serves every text, so that only the decoded text is a
  // new allocation.
  TRY(gather(scratch_, length, scratch_hold_));
  // scratch_ is overwritten by the next text field, so only the decoded string outlives this call.
  TRY_ASSIGN(std::string text, decoded(encoding, scratch_));
  return std::optional<std::string>(std::move(text));
}

// Charges three stored-to-decoded bytes for each stored byte (10 stored bytes reserve 30) only
// while decoding runs; the charge ends with `text` at return.
Result<std::string> FieldReader::decoded(TextEncoding encoding, ByteView bytes) {
  listing::BufferHold text(kept_.account());
  const std::uint64_t most = kDecodedPerStored * bytes.size();
  TRY(listing::charge(text, most, most, kFieldWhat));
  return decode_entry_text(encoding, bytes);
}

// kept_ lives as long as the reader, so each call adds to the running total rather than replacing
// it.
Status FieldReader::hold(std::uint64_t bytes) {
  return listing::charge(kept_, kept_.held() + bytes, bytes, kFieldWhat);
}

Status FieldReader::skip_counted() {
  TRY_ASSIGN(const std::uint32_t length, u32());
  TRY(stream_.discard(length));
  return {};
}

Result<std::uint32_t> FieldReader::skip_counted_strict() {
  TRY_ASSIGN(const std::uint32_t length, u32());
  TRY(skip(length));
  return length;
}

// discard can report fewer bytes than asked at the end of the stream; comparing with n turns that
// into a failure.
Status FieldReader::skip(std::uint64_t n) {
  TRY_ASSIGN(const std::uint64_t dropped, stream_.discard(n));
  if (dropped != n) return fail("failed to fill whole buffer");
  return {};
}

// For range 3, bytes 0, 1 and 2 pass and 3 or more fail with invalid_enum_value.
Result<std::uint8_t> FieldReader::enum_byte(std::uint8_t range) {
  TRY_ASSIGN(const std::uint8_t b, u8());
  if (b >= range) return fail(invalid_enum_value());
  return b;
}

// Each gate decides whether one counted field is present, in stored order. Version 4.0.0 without
// isx has components, tasks and check (three fields); languages needs 4.0.1, the install hooks
// 4.1.
Status FieldReader::skip_entry_conditions() {
  const InnoVersion& v = version_;
  const bool present[] = {
      v.from(2, 0) || (v.isx() && v.from(1, 3, 8)),   // components
      v.from(2, 0) || (v.isx() && v.from(1, 3, 17)),  // tasks
      v.from(4, 0, 1),                                // languages
      v.from(4, 0) || (v.isx() && v.from(1, 3, 24)),  // check
      v.from(4, 1),                                   // after install
      v.from(4, 1),                                   // before install
  };
  for (const bool p : present) {
    if (p) TRY(skip_counted_strict());
  }
  return {};
}

// From 1.3.19 each version takes 4 bytes and each half adds a 2-byte service pack: 2 × (2 × 4 + 2)
// = 20 bytes. Before that, 2 × (2 × 2) = 8 bytes.
Status FieldReader::skip_windows_version_range() {
  // Begin and end: Windows then NT version data, each (build,) minor, major; then service pack.
  const std::uint64_t one = (version_.from(1, 3, 19) ? 2 : 0) + 2;
  const std::uint64_t per_version = 2 * one + (version_.from(1, 3, 19) ? 2 : 0);
  return skip(2 * per_version);
}

// An absent flag consumes no bit and reads false. A byte is fetched when bits_ is a multiple of 8,
// so bit 8 starts the second byte.
Result<bool> FlagBits::next(bool present) {
  if (!present) return false;
  if (bits_ % 8 == 0) {
    TRY_ASSIGN(current_, in_.u8());
    ++bytes_;
  }
  const bool set = ((current_ >> (bits_ % 8)) & 1) != 0;
  ++bits_;
  return set;
}

Status FlagBits::flag(bool present, std::uint64_t value) {
  TRY_ASSIGN(const bool set, next(present));
  if (set) value_ |= value;
  return {};
}

// With fill_to, the set is padded to at least that many bytes (5 read, fill_to 8: skip 3). Without
// it, only a 3-byte set gets one more byte; a set already past fill_to skips nothing.
Status FlagBits::finish(std::optional<std::size_t> fill_to) {
  std::size_t target = bytes_;
  if (fill_to) {
    target = std::max(bytes_, *fill_to);
  } else if (bytes_ == 3) {
    target = 4;
  }
  TRY(in_.skip(target - bytes_));
  bytes_ = target;
  return {};
}

}  // namespace tarvok::inno
