/*
 * Builds the message for each InnoReadError kind and provides factory functions that set a kind
 * together with the field its message reads. Checksums print in decimal for the 32-bit kinds and
 * as lowercase hex digests for the others. Compression kinds map to fixed names.
 */
#include "inno/error.hpp"

#include <fmt/format.h>

namespace tarvok::inno {
namespace {

// Two lowercase hex digits per byte, in buffer order; an empty buffer gives an empty string.
std::string hex_lower(const Bytes& bytes) {
  std::string out;
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Returns the expected value, then the actual one; Adler32 and Crc32 use the 32-bit fields, and
// every other kind uses the digest buffers.
std::pair<std::string, std::string> checksum_values(const InnoChecksum& c) {
  switch (c.kind) {
    case InnoChecksum::Kind::Adler32:
    case InnoChecksum::Kind::Crc32:
      return {fmt::format("{}", c.expected32), fmt::format("{}", c.actual32)};
    default:
      return {hex_lower(c.expected), hex_lower(c.actual)};
  }
}

}  // namespace

std::string_view compression_name(InnoCompression compression) {
  switch (compression) {
    case InnoCompression::Stored:
      return "Stored";
    case InnoCompression::Zlib:
      return "Zlib";
    case InnoCompression::BZip2:
      return "BZip2";
    case InnoCompression::LZMA1:
      return "LZMA1";
    case InnoCompression::LZMA2:
      return "LZMA2";
    // Unknown, like any value outside the named enumerators, falls through to the name after the
    // switch.
    case InnoCompression::Unknown:
      break;
  }
  return "Unknown";
}

// Each factory starts from of(kind) and fills only the field that kind's message reads.
InnoReadError InnoReadError::unexpected_extra_data(InnoHeaderStream stream) {
  auto e = of(Kind::UnexpectedExtraData);
  e.stream = stream;
  return e;
}

InnoReadError InnoReadError::unsupported_version(const InnoVersion& version) {
  auto e = of(Kind::UnsupportedVersion);
  e.version = version;
  return e;
}

InnoReadError InnoReadError::unknown_version(std::string text) {
  auto e = of(Kind::UnknownVersion);
  e.version_text = std::move(text);
  return e;
}

InnoReadError InnoReadError::unknown_loader_signature(const std::array<std::uint8_t, 12>& magic) {
  auto e = of(Kind::UnknownLoaderSignature);
  e.signature = magic;
  return e;
}

InnoReadError InnoReadError::checksum_mismatch(std::string location, InnoChecksum checksum) {
  auto e = of(Kind::ChecksumMismatch);
  e.location = std::move(location);
  e.checksum = std::move(checksum);
  return e;
}

InnoReadError InnoReadError::invalid_slices_per_disk(std::uint32_t slices) {
  auto e = of(Kind::InvalidSlicesPerDisk);
  e.slices = slices;
  return e;
}

InnoReadError InnoReadError::from_io(Error error) {
  auto e = of(Kind::Io);
  e.io = std::move(error);
  return e;
}

std::string InnoReadError::text() const {
  switch (kind) {
    case Kind::NotInnoFile:
      return "File is not an Inno installer";
    case Kind::UnexpectedExtraData:
      return fmt::format("Unexpected data at end of {} Inno header stream",
                         stream == InnoHeaderStream::Primary ? "primary" : "secondary");
    case Kind::UnsupportedVersion:
      return fmt::format("Inno Setup version {} is newer than the maximum supported version {}",
                         version.display(), kMaxInnoVersion.display());
    case Kind::UnknownVersion:
      return "Unknown Inno setup version: " + version_text;
    case Kind::UnknownLoaderSignature:
      // The twelve signature bytes print as decimal numbers separated by commas.
      return fmt::format("Unknown Inno Setup loader signature: [{}]", fmt::join(signature, ", "));
    case Kind::ChecksumMismatch: {
      const auto [expected, actual] = checksum_values(checksum);
      return fmt::format("Inno Setup checksum mismatch reading {}. Expected {} but calculated {}",
                         location, expected, actual);
    }
    case Kind::UnsupportedCompression:
      return fmt::format("Unsupported {} compression", compression_name(compression));
    case Kind::Encrypted:
      return "Encrypted installers are not supported for extraction";
    case Kind::InvalidChunkMagic: {
      std::string got;
      // Each magic byte prints as two uppercase hex digits, separated by commas, unlike the
      // decimal signature bytes above.
      for (std::size_t i = 0; i < chunk_magic.size(); ++i)
        got += fmt::format("{}{:02X}", i ? ", " : "", chunk_magic[i]);
      return fmt::format("Invalid data chunk magic: expected zlb\x1a, got [{}]", got);
    }
    case Kind::FileLocationOutOfBounds:
      return fmt::format("File location index {} is out of bounds (max: {})", index, max);
    case Kind::InvalidSlicesPerDisk:
      // Shows the allowed range, 1 to 26, beside the rejected count.
      return fmt::format("Slices per disk is {}, outside the 1 to {} that Inno Setup allows",
                         slices, 26);
    case Kind::Io:
      // I/O failures keep the wrapped error's own wording.
      return io.text();
  }
  // Reached only for a kind value that no case names, giving an empty message.
  return {};
}

}  // namespace tarvok::inno
