// The texts of the reader's errors that no synthetic installer reaches.
#include <gtest/gtest.h>

#include "inno/error.hpp"

namespace tarvok::inno {
namespace {

// Each error variant that carries data is built by hand and compared through text(), since no
// synthetic installer reaches these paths.
TEST(InnoReadErrorText, VariantsWithData) {
  InnoReadError chunk;
  chunk.kind = InnoReadError::Kind::InvalidChunkMagic;
  // The expected text prints the bytes that were found as uppercase hexadecimal in brackets, after
  // the fixed magic it wanted.
  chunk.chunk_magic = {0x7A, 0x6C, 0x62, 0x1B};
  InnoReadError location;
  location.kind = InnoReadError::Kind::FileLocationOutOfBounds;
  location.index = 9;
  location.max = 4;
  InnoReadError compression;
  compression.kind = InnoReadError::Kind::UnsupportedCompression;
  compression.compression = InnoCompression::LZMA2;
  InnoReadError encrypted;
  encrypted.kind = InnoReadError::Kind::Encrypted;
  InnoChecksum sha1;
  sha1.kind = InnoChecksum::Kind::Sha1;
  // A mismatch prints both 20-byte digests as lowercase hexadecimal, two characters per byte, so
  // each side is a 40-character string.
  sha1.expected = Bytes(20, 0xAB);
  sha1.actual = Bytes(20, 0x01);
  std::string ab, one;
  // This builds those 40-character strings: twenty "ab" pairs for 0xAB and twenty "01" pairs for
  // 0x01.
  for (int i = 0; i < 20; ++i) ab += "ab", one += "01";
  // The loader signature is printed as a list of decimal bytes, not hexadecimal.
  const std::pair<InnoReadError, std::string> cases[] = {
      {InnoReadError::unknown_loader_signature(
           {0x72, 0x44, 0x6C, 0x50, 0x74, 0x53, 0x30, 0x39, 0x87, 0x65, 0x56, 0x78}),
       "Unknown Inno Setup loader signature: [114, 68, 108, 80, 116, 83, 48, 57, 135, 101, 86, "
       "120]"},
      {chunk, "Invalid data chunk magic: expected zlb\x1a, got [7A, 6C, 62, 1B]"},
      {location, "File location index 9 is out of bounds (max: 4)"},
      {compression, "Unsupported LZMA2 compression"},
      {encrypted, "Encrypted installers are not supported for extraction"},
      {InnoReadError::checksum_mismatch("Inno block", sha1),
       "Inno Setup checksum mismatch reading Inno block. Expected " + ab + " but calculated " +
           one},
      {InnoReadError::from_io(Error("outer").context("inner")), "inner: outer"},
  };
  // For an I/O error, the context comes first and the wrapped message follows after a colon, which
  // gives "inner: outer".
  for (const auto& [error, text] : cases) {
    // A failure is labelled by its expected text, so it names the case.
    SCOPED_TRACE(text);
    EXPECT_EQ(error.text(), text);
  }
}

}  // namespace
}  // namespace tarvok::inno
