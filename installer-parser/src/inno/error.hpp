#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "inno/version.hpp"

namespace tarvok::inno {

enum class InnoCompression : std::uint8_t {
  Stored = 0,
  Zlib = 1,
  BZip2 = 2,
  LZMA1 = 3,
  LZMA2 = 4,
  Unknown = 255,
};
std::string_view compression_name(InnoCompression compression);

enum class InnoHeaderStream { Primary, Secondary };

// A checksum as stored (expected) and, for a mismatch, as computed (actual). CRC-32 and Adler-32
// use the 32-bit fields, the digests the byte fields.
struct InnoChecksum {
  enum class Kind { Adler32, Crc32, Md5, Sha1, Sha256 };
  Kind kind = Kind::Crc32;
  std::uint32_t expected32 = 0;
  std::uint32_t actual32 = 0;
  Bytes expected;
  Bytes actual;

  static InnoChecksum crc32(std::uint32_t expected, std::uint32_t actual) {
    return {Kind::Crc32, expected, actual, {}, {}};
  }
};

// The reader's failures; text() gives the words the user sees.
struct InnoReadError {
  enum class Kind {
    NotInnoFile,
    UnexpectedExtraData,
    UnsupportedVersion,
    UnknownVersion,
    UnknownLoaderSignature,
    ChecksumMismatch,
    UnsupportedCompression,
    Encrypted,
    InvalidChunkMagic,
    FileLocationOutOfBounds,
    InvalidSlicesPerDisk,
    Io,
  };

  Kind kind = Kind::Io;
  InnoHeaderStream stream = InnoHeaderStream::Primary;
  InnoVersion version;
  std::string version_text;
  std::array<std::uint8_t, 12> signature{};
  std::string location;
  InnoChecksum checksum;
  InnoCompression compression = InnoCompression::Unknown;
  std::array<std::uint8_t, 4> chunk_magic{};
  std::uint64_t index = 0;
  std::uint64_t max = 0;
  std::uint32_t slices = 0;
  Error io;

  static InnoReadError not_inno_file() { return of(Kind::NotInnoFile); }
  static InnoReadError unexpected_extra_data(InnoHeaderStream stream);
  static InnoReadError unsupported_version(const InnoVersion& version);
  static InnoReadError unknown_version(std::string text);
  static InnoReadError unknown_loader_signature(const std::array<std::uint8_t, 12>& magic);
  static InnoReadError checksum_mismatch(std::string location, InnoChecksum checksum);
  static InnoReadError invalid_slices_per_disk(std::uint32_t slices);
  static InnoReadError from_io(Error error);

  std::string text() const;
  // The error as it travels through the stream and record readers, with the facts an I/O error
  // carries.
  Error as_io() const { return kind == Kind::Io ? io : Error(text()); }

 private:
  static InnoReadError of(Kind kind) {
    InnoReadError e;
    e.kind = kind;
    return e;
  }
};

template <typename T>
using InnoResult = tl::expected<T, InnoReadError>;

inline tl::unexpected<InnoReadError> inno_fail(InnoReadError error) {
  return tl::unexpected<InnoReadError>(std::move(error));
}

// Turns an I/O result into the reader's result, every failure as Io.
template <typename T>
InnoResult<T> as_inno(Result<T> result) {
  if (!result) return inno_fail(InnoReadError::from_io(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}
// The same for what map, map_error and and_then hand back.
template <typename T>
InnoResult<T> as_inno(tl::expected<T, Error> result) {
  return as_inno(Result<T>(std::move(result)));
}

}  // namespace tarvok::inno

// TRY and TRY_ASSIGN for functions that return an InnoResult.
#define INNO_TRY(expr)                                                                            \
  do {                                                                                            \
    auto&& inno_try_result = (expr);                                                              \
    if (!inno_try_result)                                                                         \
      return ::tl::unexpected<::tarvok::inno::InnoReadError>(std::move(inno_try_result.error())); \
  } while (false)
#define INNO_TRY_ASSIGN(decl, expr) \
  INNO_TRY_ASSIGN_IMPL(TARVOK_CONCAT(inno_r_, __LINE__), decl, expr)
#define INNO_TRY_ASSIGN_IMPL(tmp, decl, expr)                                               \
  auto tmp = (expr);                                                                        \
  if (!tmp) return ::tl::unexpected<::tarvok::inno::InnoReadError>(std::move(tmp.error())); \
  decl = std::move(*tmp)
