/*
 * Tests ByteReader, which reads little-endian fields and views at absolute offsets and refuses any
 * read that crosses the end, and ByteCursor, which reads sequentially and moves only when a read
 * succeeds.
 */
#include "base/byte_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tarvok {
namespace {

// Nine bytes, so offset 9 is one past the end.
const Bytes kData = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

TEST(ByteReader, ReadsLittleEndianFieldsInside) {
  ByteReader r(kData);
  EXPECT_EQ(*r.u8(8), 0x09);
  EXPECT_EQ(*r.u16le(0), 0x0201);
  // Bytes 06 07 08 09 at offsets 5 to 8, read low byte first.
  EXPECT_EQ(*r.u32le(5), 0x09080706u);
  EXPECT_EQ(*r.u64le(1), 0x0908070605040302ull);
  auto view = r.bytes(2, 3);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->data(), kData.data() + 2);  // a view, not a copy
  // A tail at exactly the length is an empty view, while tail(10) fails.
  EXPECT_EQ(r.tail(9)->size(), 0u);
}

TEST(ByteReader, RefusesEveryReadThatCrossesTheEnd) {
  ByteReader r(kData);
  // kMax makes offset plus length overflow 64 bits, and such reads must still be refused.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"u8 at end", static_cast<bool>(r.u8(9))},
      {"u16 straddling", static_cast<bool>(r.u16le(8))},
      {"u32 straddling", static_cast<bool>(r.u32le(6))},
      {"u64 straddling", static_cast<bool>(r.u64le(2))},
      {"bytes overflowing", static_cast<bool>(r.bytes(2, kMax))},
      {"offset overflowing", static_cast<bool>(r.bytes(kMax, 2))},
      {"tail past end", static_cast<bool>(r.tail(10))},
      {"sub too long", static_cast<bool>(r.sub(4, 6))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.ok);
  }
  // The message gives the count, the offset in hex and the total size.
  EXPECT_EQ(r.u32le(6).error().text(), "4 bytes at offset 0x6 lie past the end of 9 bytes");
}

TEST(ByteReader, SubReaderIsBoundedByItsOwnLength) {
  ByteReader r(kData);
  auto sub = r.sub(2, 4);
  ASSERT_TRUE(sub);
  EXPECT_EQ(*sub->u32le(0), 0x06050403u);
  // The sub-reader covers offsets 2 to 5 only, so its offset 4 fails even though the parent has a
  // byte there.
  EXPECT_FALSE(sub->u8(4));
}

TEST(ByteCursor, AdvancesOnlyOnSuccess) {
  ByteCursor c{ByteReader(kData)};
  EXPECT_EQ(*c.u16le(), 0x0201);
  EXPECT_EQ(*c.u32le(), 0x06050403u);
  EXPECT_EQ(c.position(), 6u);
  EXPECT_FALSE(c.u32le());
  // The failed read left the position at 6.
  EXPECT_EQ(c.position(), 6u);
  EXPECT_EQ(c.remaining(), 3u);
  EXPECT_TRUE(c.skip(3));
  EXPECT_TRUE(c.at_end());
  EXPECT_FALSE(c.skip(1));
  // Seeking to 10 is past the 9 bytes and fails.
  EXPECT_FALSE(c.seek(10));
  EXPECT_TRUE(c.seek(0));
  EXPECT_EQ(*c.u8(), 0x01);
}

}  // namespace
}  // namespace tarvok
