// Header streams: stream headers of the versions, CRC-checked chunks, the zlib and LZMA1 layers and
// the cap on what one stream may yield.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

#include "inno/stream.hpp"
#include "synth_support.hpp"

namespace tarvok::inno {
namespace {

using namespace test;

InnoVersion reader_version(const synth::SynthVersion& v) {
  return InnoVersion::make(static_cast<std::uint8_t>(v.a), static_cast<std::uint8_t>(v.b),
                           static_cast<std::uint8_t>(v.c), static_cast<std::uint8_t>(v.d));
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// Reads the whole stream, or the first error's text.
std::string drain(const Bytes& file, const synth::SynthVersion& v, Bytes* out = nullptr,
                  std::uint64_t cap = kHeaderStreamCap, listing::DecoderCharge charge = {}) {
  auto stream = open_header_stream(file, 0, reader_version(v), cap, charge);
  if (!stream) return stream.error().text();
  Bytes all;
  std::uint8_t buffer[1000];
  for (;;) {
    const auto n = stream->read(buffer);
    if (!n) return n.error().text();
    if (*n == 0) break;
    all.insert(all.end(), buffer, buffer + *n);
  }
  if (out) *out = all;
  return "ok";
}

std::uint32_t crc(ByteView b) {
  return static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

// A stream header of 4.0.9 to 6.6 (size, flag) with a correct CRC, then `chunks`.
Bytes raw_stream(std::uint32_t stored_size, std::uint8_t compressed, const Bytes& chunks) {
  Bytes header = {static_cast<std::uint8_t>(stored_size),
                  static_cast<std::uint8_t>(stored_size >> 8),
                  static_cast<std::uint8_t>(stored_size >> 16),
                  static_cast<std::uint8_t>(stored_size >> 24), compressed};
  Bytes out(4);
  const std::uint32_t c = crc(header);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(c >> (8 * i));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

Bytes chunk(const Bytes& data) {
  Bytes out(4);
  const std::uint32_t c = crc(data);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(c >> (8 * i));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(InnoStream, LayoutsAndCompressionByVersion) {
  struct Case {
    synth::SynthVersion v;
    std::size_t payload;
    synth::StreamCompression compression;
    StreamKind kind;
    std::uint64_t stored;  // 0: not checked
  };
  const auto stored = synth::StreamCompression::Stored;
  const auto packed = synth::StreamCompression::Compressed;
  const Case cases[] = {
      // Before 4.0.9 the stored size is the payload plus 4 bytes per started 4096.
      {version(4, 0, 0), 4096, stored, StreamKind::Stored, 4100},
      {version(4, 0, 0), 4097, stored, StreamKind::Stored, 4105},
      {version(4, 0, 8), 9000, packed, StreamKind::Zlib, 0},
      {version(4, 0, 9), 9000, packed, StreamKind::Zlib, 0},
      {version(4, 1, 5), 9000, packed, StreamKind::Zlib, 0},
      {version(4, 1, 6), 9000, packed, StreamKind::Lzma1, 0},
      {version(6, 6, 0), 5000, stored, StreamKind::Stored, 5008},
      // From 6.7 the stored size takes 8 bytes.
      {version(6, 7, 0), 5000, stored, StreamKind::Stored, 5008},
      {version(6, 7, 0), 100000, packed, StreamKind::Lzma1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << as_chars(c.v.text()).substr(0, 30) << " " << c.payload);
    const Bytes payload = pattern(c.payload);
    const Bytes file = synth::header_stream(c.v, payload, c.compression);
    const auto stream = open_header_stream(file, 0, reader_version(c.v));
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(stream->kind(), c.kind);
    if (c.stored != 0) {
      EXPECT_EQ(stream->stored_size(), c.stored);
    }
    Bytes out;
    EXPECT_EQ(drain(file, c.v, &out), "ok");
    EXPECT_EQ(out, payload);
  }
}

TEST(InnoStream, ChunkEnds) {
  const auto v = version(5, 5, 0);
  const Bytes data = pattern(4096);
  // The stored size ends right after a full chunk, or 1 to 3 bytes into the next CRC word.
  for (std::uint32_t extra = 0; extra < 4; ++extra) {
    SCOPED_TRACE(extra);
    Bytes chunks = chunk(data);
    chunks.insert(chunks.end(), extra, 0xAB);
    Bytes out;
    EXPECT_EQ(drain(raw_stream(static_cast<std::uint32_t>(chunks.size()), 0, chunks), v, &out),
              "ok");
    EXPECT_EQ(out, data);
  }
  // A whole CRC word without chunk data after it.
  Bytes chunks = chunk(data);
  chunks.insert(chunks.end(), 4, 0);
  EXPECT_EQ(drain(raw_stream(static_cast<std::uint32_t>(chunks.size()), 0, chunks), v),
            "Unexpected Inno block end");
}

TEST(InnoStream, ChecksumMismatches) {
  const auto v = version(5, 5, 0);
  const Bytes data = pattern(100);
  Bytes flipped = raw_stream(104, 0, chunk(data));
  flipped[9 + 4 + 10] ^= 1;
  Bytes changed = data;
  changed[10] ^= 1;
  EXPECT_EQ(drain(flipped, v), "Inno Setup checksum mismatch reading Inno block. Expected " +
                                   std::to_string(crc(data)) + " but calculated " +
                                   std::to_string(crc(changed)));
  Bytes header = raw_stream(104, 0, chunk(data));
  header[4] ^= 1;
  const std::string text = drain(header, v);
  EXPECT_EQ(text.rfind("Inno Setup checksum mismatch reading Inno stream header. Expected ", 0), 0u)
      << text;
}

TEST(InnoStream, DecoderFailures) {
  const auto v = version(5, 5, 0);
  auto lzma = [&](Bytes payload) {
    return raw_stream(static_cast<std::uint32_t>(payload.size() + 4), 1, chunk(payload));
  };
  Bytes good = synth::lzma1_payload(pattern(3000));
  Bytes bad_props = good;
  bad_props[0] = 225;
  Bytes big_dict = good;
  big_dict[1] = big_dict[2] = big_dict[3] = big_dict[4] = 0xFF;
  Bytes first_byte = good;
  first_byte[5] = 1;
  Bytes cut = good;
  cut.resize(cut.size() / 2);
  EXPECT_EQ(drain(lzma(good), v), "ok");
  EXPECT_EQ(drain(lzma(bad_props), v), "invalid props byte");
  EXPECT_EQ(drain(lzma(big_dict), v), "dict size too large");
  EXPECT_EQ(drain(lzma(first_byte), v), "range decoder first byte is not zero");
  EXPECT_EQ(drain(lzma(cut), v), "end reached but not decoder finished");

  const auto old = version(4, 0, 0);
  Bytes zlib = synth::header_stream(old, pattern(3000), synth::StreamCompression::Compressed);
  Bytes corrupt = zlib;
  // The zlib header's first byte, inside the first chunk; its CRC is fixed up.
  corrupt[12 + 4] ^= 0xFF;
  const std::uint32_t fixed =
      crc(ByteView(corrupt).subspan(16, std::min<std::size_t>(4096, corrupt.size() - 16)));
  for (int i = 0; i < 4; ++i) corrupt[12 + i] = static_cast<std::uint8_t>(fixed >> (8 * i));
  EXPECT_EQ(drain(corrupt, old), "corrupt deflate stream");
}

TEST(InnoStream, IncompleteDeflateStream) {
  const auto v = version(4, 0, 9);
  uLongf size = 10000;
  Bytes packed(size);
  const Bytes data = pattern(3000);
  compress2(packed.data(), &size, data.data(), static_cast<uLong>(data.size()), 9);
  packed.resize(size / 2);
  EXPECT_EQ(drain(raw_stream(static_cast<std::uint32_t>(packed.size() + 4), 1, chunk(packed)), v),
            "incomplete deflate stream");
}

TEST(InnoStream, CapStopsABombWithBoundedMemory) {
  // 8 MiB of zeros compress to a few KiB; the cap of 1 MiB stops the read, and the language
  // name's declared length of almost 4 GiB is never reserved.
  auto setup = full_setup(version(6, 0, 0, 0, true));
  setup.languages[0].language_name = Bytes(8 << 20, 0);
  const Bytes file = synth::installer(setup);
  const auto capped = read_inno_installer(file, 1 << 20);
  EXPECT_EQ(error_text(capped), "Inno header stream is larger than the 1048576 bytes allowed");
  const auto uncapped = read_inno_installer(file);
  EXPECT_TRUE(uncapped) << error_text(uncapped);

  // A counted field declaring almost 4 GiB, followed by zeros far past the cap.
  Bytes bomb = {0xF0, 0xFF, 0xFF, 0xFF};
  bomb.resize(4 << 20, 0);
  const auto v = version(6, 0, 0, 0, true);
  const Bytes stream = synth::header_stream(v, bomb, synth::StreamCompression::Compressed);
  auto reader = open_header_stream(stream, 0, reader_version(v), 1 << 20);
  ASSERT_TRUE(reader);
  FieldReader in(*reader, reader_version(v));
  const auto bytes = in.counted_bytes();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text(), "Inno header stream is larger than the 1048576 bytes allowed");
}

// The decoder's state and LZMA dictionary are held in the account while the stream is read, the
// dictionary no larger than the account has left; a stream that then refers back past it fails,
// worded. The payload repeats 1 MiB of random bytes after a spacer, from a 4 MiB dictionary.
TEST(InnoStream, DecoderIsHeldWithinTheAccount) {
  Bytes random(1u << 20);
  std::mt19937 generator(5);
  for (std::uint8_t& b : random) b = static_cast<std::uint8_t>(generator());
  Bytes payload = random;
  payload.insert(payload.end(), 256u << 10, 's');
  payload.insert(payload.end(), random.begin(), random.end());
  const auto lzma = version(6, 0, 0, 0, true);
  const auto zlib = version(4, 1, 5);
  struct Case {
    const char* name;
    synth::SynthVersion v;
    std::uint32_t declared;
    std::uint64_t memory;
    std::string error;  // "ok", or how the error starts
  };
  const Case cases[] = {
      {"the dictionary fits", lzma, 0, 8u << 20, "ok"},
      {"4 GiB declared, room for the whole stream", lzma, 0xFFFFFFF0u, 8u << 20, "ok"},
      {"cut below the distance back", lzma, 0, 1u << 20,
       "corrupt LZMA data, or data that refers back past the "},
      {"no room for a dictionary", lzma, 0, 16u << 10,
       "the listing's memory has no room left for an LZMA dictionary (16384 bytes left)"},
      {"inflater", zlib, 0, 64u << 10, "ok"},
      {"no room for the inflater", zlib, 0, 16u << 10,
       "the decoder's 40960 bytes of state are more than the listing's memory has left (16384 "
       "bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = synth::header_stream(c.v, payload, synth::StreamCompression::Compressed,
                                            {.used = 4u << 20, .declared = c.declared});
    listing::ListingAccount account(0, c.memory);
    auto stream =
        open_header_stream(file, 0, reader_version(c.v), kHeaderStreamCap, {.account = &account});
    std::string got = stream ? "ok" : stream.error().text();
    Bytes out(payload.size() + 1);
    std::size_t have = 0;
    if (stream) {
      EXPECT_GT(account.memory_used(), 0u);
      EXPECT_LE(account.memory_used(), c.memory);
      for (std::size_t n = 1; got == "ok" && n != 0;) {
        const auto read = stream->read(std::span(out).subspan(have));
        got = read ? "ok" : read.error().text();
        n = read.value_or(0);
        have += n;
      }
    }
    EXPECT_TRUE(got.starts_with(c.error)) << got;
    if (c.error == "ok") {
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()) &&
                  have == payload.size());
      // A stream that ended gives its decoder back while it is still open.
      EXPECT_EQ(account.memory_used(), 0u);
    } else if (c.error.starts_with("corrupt")) {
      EXPECT_TRUE(got.ends_with("(the stream declares 4194304 bytes)")) << got;
    }
  }
}

}  // namespace
}  // namespace tarvok::inno
