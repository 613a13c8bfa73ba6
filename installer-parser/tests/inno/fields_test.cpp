// Packed flag bits and counted fields over a header stream.
#include <gtest/gtest.h>

#include "inno/fields.hpp"
#include "synth_support.hpp"

namespace tarvok::inno {
namespace {

using namespace test;

// Reads `flags` present flags from a stored stream of distinct bytes, then one more byte, which
// tells how many bytes the set took.
std::pair<std::uint64_t, std::uint8_t> read_flags(std::size_t flags) {
  const Bytes payload = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05};
  const Bytes stream =
      synth::header_stream(version(5, 0, 0), payload, synth::StreamCompression::Stored);
  const InnoVersion v = InnoVersion::make(5, 0, 0);
  auto s = open_header_stream(stream, 0, v);
  EXPECT_TRUE(s);
  FieldReader in(*s, v);
  FlagBits bits(in);
  for (std::size_t i = 0; i < flags; ++i) EXPECT_TRUE(bits.flag(true, std::uint64_t{1} << i));
  EXPECT_TRUE(bits.flag(false, std::uint64_t{1} << 63));
  EXPECT_TRUE(bits.finish());
  return {bits.value(), in.u8().value()};
}

TEST(InnoFlagBits, BytesTakenBySetsOfEachSize) {
  // 0 flags read nothing; 9 read two bytes; 17 to 24 read four (three and the pad byte).
  EXPECT_EQ(read_flags(0), std::make_pair(std::uint64_t{0}, std::uint8_t{0xFF}));
  EXPECT_EQ(read_flags(8), std::make_pair(std::uint64_t{0xFF}, std::uint8_t{0x01}));
  EXPECT_EQ(read_flags(9), std::make_pair(std::uint64_t{0x1FF}, std::uint8_t{0x02}));
  EXPECT_EQ(read_flags(20), std::make_pair(std::uint64_t{0x201FF}, std::uint8_t{0x04}));
  EXPECT_EQ(read_flags(24), std::make_pair(std::uint64_t{0x201FF}, std::uint8_t{0x04}));
  EXPECT_EQ(read_flags(25), std::make_pair(std::uint64_t{0x10201FF}, std::uint8_t{0x04}));
}

TEST(InnoFields, SkippedFieldStopsQuietlyAtTheEnd) {
  // A declared length far past the stream: the skip ends without error, the next read fails.
  const Bytes payload = {0xFF, 0xFF, 0x00, 0x00, 0x01, 0x02};
  const Bytes stream =
      synth::header_stream(version(5, 5, 7, 1), payload, synth::StreamCompression::Stored);
  const InnoVersion v = InnoVersion::make(5, 5, 7, 1);
  auto s = open_header_stream(stream, 0, v);
  ASSERT_TRUE(s);
  FieldReader in(*s, v);
  EXPECT_TRUE(in.skip_counted());
  EXPECT_EQ(in.u8().error().text(), "failed to fill whole buffer");
}

}  // namespace
}  // namespace tarvok::inno
