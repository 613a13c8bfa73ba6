#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bounded_child.hpp"
#include "nsis/bzip2.hpp"
#include "nsis/decompress.hpp"
#include "nsis/stream_decoder.hpp"
#include "nsis_builder.hpp"

namespace tarvok::nsis {
namespace {

using test::BitWriter;

std::string failure(const Result<Decompressed>& r) {
  return r ? std::string("success") : r.error().text();
}

// Text with long runs and random stretches, so every stage of the block format is used.
Bytes mixed_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const auto kind = rng() % 3;
    const std::size_t n = std::min<std::size_t>(size - out.size(), 1 + rng() % 3000);
    for (std::size_t i = 0; i < n; ++i) {
      if (kind == 0) out.push_back(static_cast<std::uint8_t>(rng()));
      if (kind == 1) out.push_back('a' + (i / 7) % 5);
      if (kind == 2) out.push_back(0);
    }
  }
  return out;
}

// A decoder opened with a charge holds its state in the account from its opening until it goes,
// whether or not its stream has ended: the LZMA dictionary at the size the stream declares.
TEST(NsisDecompress, DecoderStateIsHeldUntilTheDecoderGoes) {
  const Bytes plain = mixed_bytes(3u << 20, 11);
  struct Case {
    NsisMethod method;
    Bytes stream;
    std::uint64_t state;
  };
  const std::vector<Case> cases = {
      {NsisMethod::Lzma, test::nsis_lzma(plain, 8u << 20), 8u << 20},
      {NsisMethod::Deflate, test::raw_deflate(plain), kInflateStateMemory},
      {NsisMethod::Bzip2, test::nsis_bzip2(plain), kBzip2StateMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(method_name(c.method));
    listing::ListingAccount account(1ULL << 30, 64u << 20);
    {
      ViewFeed feed(c.stream);
      auto decoder = open_stream_decoder(c.method, feed, InputEnd::Strict, 1ULL << 30, false,
                                         {&account, account.memory_left()});
      ASSERT_TRUE(decoder) << decoder.error().text();
      Bytes out(plain.size() + 1);
      std::size_t have = 0;
      for (std::size_t n = 1; n != 0; have += n) {
        const std::size_t want = std::min<std::size_t>(out.size() - have, 256u << 10);
        auto read = (*decoder)->read(std::span(out).subspan(have, want));
        ASSERT_TRUE(read) << read.error().text();
        n = *read;
        EXPECT_GE(account.memory_used(), c.state);
      }
      EXPECT_TRUE((*decoder)->finished());
      EXPECT_TRUE(have == plain.size() && std::equal(plain.begin(), plain.end(), out.begin()));
      EXPECT_GE(account.memory_used(), c.state);
    }
    EXPECT_EQ(account.memory_used(), 0u);
  }
}

TEST(NsisDecompress, GuessesTheMethodFromTheFirstByte) {
  EXPECT_EQ(guess_nsis_method(Bytes{0x5D, 0, 0, 0x80, 0}), NsisMethod::Lzma);
  EXPECT_EQ(guess_nsis_method(Bytes{0x5D}), NsisMethod::Deflate);
  EXPECT_EQ(guess_nsis_method(Bytes{0x5D, 0, 0, 0x80}), NsisMethod::Deflate);  // no whole header
  EXPECT_EQ(guess_nsis_method(Bytes{0x31, 0, 0, 0}), NsisMethod::Bzip2);
  EXPECT_EQ(guess_nsis_method(Bytes{0x31, 0, 0}), NsisMethod::Deflate);
  EXPECT_EQ(guess_nsis_method(Bytes{}), NsisMethod::None);
  auto stored = decompress_nsis_data(Bytes{1, 2, 3}, NsisMethod::None, NsisLimitMode::Fail, 1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, (Bytes{1, 2, 3}));
  EXPECT_FALSE(stored->cut);
}

TEST(NsisDecompress, EveryMethodHonoursTheThreeLimitModes) {
  const Bytes plain = mixed_bytes(10000, 1);
  const Bytes prefix(plain.begin(), plain.begin() + 4096);
  // The LZMA stream claims a 64 MiB dictionary; the decoder gets one of the limit's size.
  const std::vector<std::pair<NsisMethod, Bytes>> streams = {
      {NsisMethod::Lzma, test::nsis_lzma(plain, 64u << 20)},
      {NsisMethod::Deflate, test::raw_deflate(plain)},
      {NsisMethod::Bzip2, test::nsis_bzip2(plain)},
  };
  for (const auto& [method, stream] : streams) {
    SCOPED_TRACE(std::string(method_name(method)));
    auto stop = decompress_nsis_data(stream, method, NsisLimitMode::Stop, 4096);
    ASSERT_TRUE(stop) << failure(stop);
    EXPECT_EQ(stop->data, prefix);
    auto cut = decompress_nsis_data(stream, method, NsisLimitMode::Cut, 4096);
    ASSERT_TRUE(cut) << failure(cut);
    EXPECT_EQ(cut->data, prefix);
    EXPECT_TRUE(cut->cut);
    EXPECT_EQ(failure(decompress_nsis_data(stream, method, NsisLimitMode::Fail, 4096)),
              "decompressed output exceeds limit of 4096 bytes");
    for (auto mode : {NsisLimitMode::Fail, NsisLimitMode::Cut, NsisLimitMode::Stop}) {
      auto exact = decompress_nsis_data(stream, method, mode, plain.size());
      ASSERT_TRUE(exact) << failure(exact);
      EXPECT_EQ(exact->data, plain);
      EXPECT_FALSE(exact->cut && mode != NsisLimitMode::Stop);
    }
  }
}

TEST(NsisDecompress, BombsStopAtTheBudget) {
  const Bytes zeros(48u << 20, 0);
  constexpr std::uint64_t kBudget = 1u << 20;
  const std::vector<std::pair<NsisMethod, Bytes>> bombs = {
      {NsisMethod::Lzma, test::nsis_lzma(zeros, 1u << 20)},
      {NsisMethod::Deflate, test::raw_deflate(zeros)},
      {NsisMethod::Bzip2, test::nsis_bzip2(Bytes(zeros.begin(), zeros.begin() + (8u << 20)))},
  };
  for (const auto& [method, bomb] : bombs) {
    SCOPED_TRACE(std::string(method_name(method)));
    ASSERT_LT(bomb.size(), 200000u);
    auto cut = decompress_nsis_data(bomb, method, NsisLimitMode::Cut, kBudget);
    ASSERT_TRUE(cut) << failure(cut);
    EXPECT_EQ(cut->data.size(), kBudget);
    EXPECT_LE(cut->data.capacity(), kBudget);
    EXPECT_TRUE(cut->cut);
    EXPECT_EQ(failure(decompress_nsis_data(bomb, method, NsisLimitMode::Fail, kBudget)),
              "decompressed output exceeds limit of 1048576 bytes");
  }
}

// The decoder allocates its whole dictionary up front, so only memory shows the size it chose: a
// header asking for 4 GiB decodes 1 MiB of output in a process that cannot hold 4 GiB.
TEST(NsisDecompress, LzmaDictionaryIsNoLargerThanTheOutputLimit) {
  const Bytes plain = mixed_bytes(100000, 11);
  Bytes stream = test::nsis_lzma(plain, 1u << 16);
  for (std::size_t i = 1; i <= 4; ++i) stream[i] = 0xFF;
  const test::ChildOutcome outcome = test::run_bounded(
      [&] {
        const auto got =
            decompress_nsis_data(stream, NsisMethod::Lzma, NsisLimitMode::Fail, 1u << 20);
        return got && got->data == plain ? 0 : 1;
      },
      512ull << 20, 20);
  EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
}

TEST(NsisDecompress, LzmaAndDeflateFailuresAreWorded) {
  Bytes lzma = test::nsis_lzma(mixed_bytes(5000, 2));
  Bytes bad_props = lzma;
  bad_props[0] = 225;
  Bytes wide_literals = lzma;
  wide_literals[0] = 4 + 9 * 1;  // lc 4, lp 1
  Bytes bad_first = lzma;
  bad_first[5] = 1;
  const Bytes lzma_half(lzma.begin(), lzma.begin() + static_cast<std::ptrdiff_t>(lzma.size() / 2));
  const Bytes deflate = test::raw_deflate(mixed_bytes(5000, 3));
  const Bytes deflate_half(deflate.begin(),
                           deflate.begin() + static_cast<std::ptrdiff_t>(deflate.size() / 2));
  struct Case {
    std::string name;
    Bytes input;
    NsisMethod method;
    NsisLimitMode mode;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"short lzma",
       {0x5D, 0, 0, 1},
       NsisMethod::Lzma,
       NsisLimitMode::Fail,
       "lzma decompression failed: LZMA stream too short (need at least 5 bytes for header)"},
      {"props", bad_props, NsisMethod::Lzma, NsisLimitMode::Fail,
       "lzma decompression failed: invalid props byte"},
      {"lc+lp", wide_literals, NsisMethod::Lzma, NsisLimitMode::Fail,
       "lzma decompression failed: invalid lc or lp or pb"},
      {"range coder", bad_first, NsisMethod::Lzma, NsisLimitMode::Fail,
       "lzma decompression failed: range decoder first byte is not zero"},
      {"cut lzma", lzma_half, NsisMethod::Lzma, NsisLimitMode::Fail,
       "lzma decompression failed: unexpected end of LZMA input"},
      {"cut deflate", deflate_half, NsisMethod::Deflate, NsisLimitMode::Fail,
       "deflate decompression failed: incomplete deflate stream"},
      {"corrupt deflate",
       {0xFF, 0xFF, 0xFF},
       NsisMethod::Deflate,
       NsisLimitMode::Cut,
       "deflate decompression failed: corrupt deflate stream"},
      {"corrupt deflate, stop",
       {0xFF, 0xFF, 0xFF},
       NsisMethod::Deflate,
       NsisLimitMode::Stop,
       "deflate decompression failed: invalid block type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(decompress_nsis_data(c.input, c.method, c.mode, 1u << 20)), c.text);
  }
  // Stop mode takes what a cut deflate stream gave.
  auto partial =
      decompress_nsis_data(deflate_half, NsisMethod::Deflate, NsisLimitMode::Stop, 1u << 20);
  ASSERT_TRUE(partial) << failure(partial);
  EXPECT_FALSE(partial->data.empty());
}

TEST(NsisBzip2, DecodesLibbz2StreamsRewrittenIntoTheVariant) {
  for (unsigned seed : {7u, 8u}) {
    SCOPED_TRACE(seed);
    const Bytes plain = mixed_bytes(2'300'000, seed);  // three blocks
    const Bytes stream = test::nsis_bzip2(plain);
    auto out = decode_nsis_bzip2(stream, NsisLimitMode::Fail, plain.size(), false);
    ASSERT_TRUE(out) << failure(out);
    EXPECT_TRUE(out->data == plain);
    // With the randomisation bit kept, the first attempt fails and the second one reads it.
    const Bytes randomised = test::nsis_bzip2(plain, true);
    EXPECT_FALSE(decode_nsis_bzip2(randomised, NsisLimitMode::Fail, plain.size(), false) &&
                 decode_nsis_bzip2(randomised, NsisLimitMode::Fail, plain.size(), false)->data ==
                     plain);
    auto second =
        decompress_nsis_data(randomised, NsisMethod::Bzip2, NsisLimitMode::Fail, plain.size());
    ASSERT_TRUE(second) << failure(second);
    EXPECT_TRUE(second->data == plain);
  }
}

// Blocks of one, two and three bytes, odd and even lengths, runs that end a block, and lines of
// words, whose codes are long and short: the block is walked from both of its ends and met in
// the middle, and every code length is decoded.
TEST(NsisBzip2, BlocksOfEveryShapeDecodeWhole) {
  std::string words;
  for (unsigned i = 0; words.size() < 1'000'000; ++i) {
    words += std::to_string(i * 2654435761u % 4099) + (i % 11 ? " " : "\n");
  }
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"one byte", to_bytes("a")},
      {"two bytes", to_bytes("ab")},
      {"three bytes", to_bytes("aba")},
      {"a run of five", Bytes(5, 'r')},
      {"text ending in a run", to_bytes("some text then a run: " + std::string(300, '-'))},
      // Blocks that repeat themselves: their links are several equal cycles, not one.
      {"zeros over three blocks", Bytes(2'000'000, 0)},
      {"a repeated pair", to_bytes([] {
         std::string pairs;
         for (int i = 0; i < 5000; ++i) pairs += "ab";
         return pairs;
       }())},
      {"words over two blocks", to_bytes(words)},
  };
  for (const auto& [name, plain] : cases) {
    SCOPED_TRACE(name);
    auto out = decode_nsis_bzip2(test::nsis_bzip2(plain), NsisLimitMode::Fail, plain.size(), false);
    ASSERT_TRUE(out) << failure(out);
    EXPECT_TRUE(out->data == plain);
  }
}

// Single-bit flips across a block of text, each decoded by both, none passed over. Where libbz2
// reads the stream whole with its checksums right, the bytes are the same. Where it fails, the
// variant, which has no checksums, fails too, unless the damage left a block no check without
// them can tell from a sound one: then its bytes are those libbz2 gave before its checksum
// failed. Made-up bytes are never given as a block's.
TEST(NsisBzip2, DamagedBlocksFailWhereLibbz2Does) {
  std::string text;
  for (unsigned i = 0; text.size() < 60'000; ++i) {
    text += "line " + std::to_string(i * 2654435761u % 9973) + (i % 7 ? " of words " : "\n");
  }
  const Bytes file_format = test::bzip2_file_format(to_bytes(text));
  // After "BZh9", the block's magic, checksum, randomised bit and origPtr; before the end magic.
  const std::uint64_t first = (4 + 6 + 4) * 8 + 1 + 24;
  const std::uint64_t last = (file_format.size() - 10) * 8;
  std::mt19937 random(62);
  int refused_by_both = 0;
  int passed_unseen = 0;
  for (int n = 0; n < 300; ++n) {
    const std::uint64_t bit = first + random() % (last - first);
    Bytes damaged = file_format;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    const test::Bzip2Decoded want = test::bzip2_decoded_unchecked(damaged, 4 * text.size());
    auto got = decode_nsis_bzip2(test::nsis_bzip2_of(damaged), NsisLimitMode::Stop, 4 * text.size(),
                                 false);
    if (want.sound) {
      ASSERT_TRUE(got) << "bit " << bit << ": " << failure(got);
      EXPECT_TRUE(got->data == want.bytes) << "bit " << bit;
    } else if (!got) {
      ++refused_by_both;
    } else {
      ++passed_unseen;
      EXPECT_TRUE(got->data == want.bytes) << "bit " << bit;
    }
  }
  EXPECT_GE(refused_by_both, 250);
  EXPECT_LE(passed_unseen, 5);
}

TEST(NsisBzip2, StopAtABlockEndIsCutOnlyWhenAnotherBlockFollows) {
  const Bytes plain = mixed_bytes(900'000 * 2, 9);
  const Bytes stream = test::nsis_bzip2(plain);
  auto first = decode_nsis_bzip2(Bytes{0x17}, NsisLimitMode::Cut, 0, false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->data.empty());
  EXPECT_FALSE(first->cut);
  auto whole = decode_nsis_bzip2(stream, NsisLimitMode::Cut, plain.size(), false);
  ASSERT_TRUE(whole) << failure(whole);
  EXPECT_FALSE(whole->cut);
  auto in_block = decode_nsis_bzip2(stream, NsisLimitMode::Cut, plain.size() - 1, false);
  ASSERT_TRUE(in_block) << failure(in_block);
  EXPECT_TRUE(in_block->cut);
}

// The head of a block with two symbols in use (bytes 0 and 1), two tables of four codes of length
// 2 (00 RUNA, 01 RUNB, 10 the second MTF position, 11 end of block).
void block_head(BitWriter& w, std::uint32_t orig_ptr, std::uint32_t selectors) {
  w.put(0x31, 8);
  w.put(orig_ptr, 24);
  w.put(0x8000, 16);
  w.put(0xC000, 16);
  w.put(2, 3);
  w.put(selectors, 15);
  for (std::uint32_t i = 0; i < selectors; ++i) w.bit(false);
  for (int t = 0; t < 2; ++t) {
    w.put(2, 5);
    for (int s = 0; s < 4; ++s) w.bit(false);
  }
}

TEST(NsisBzip2, MalformedBlocksEndInTheirOwnText) {
  struct Case {
    std::string name;
    Bytes stream;
    std::string text;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, auto&& write, std::string text) {
    BitWriter w;
    write(w);
    cases.push_back({std::move(name), w.finish(), "bzip2 decompression failed: " + text});
  };
  add(
      "empty", [](BitWriter&) {}, "empty input");
  add(
      "marker", [](BitWriter& w) { w.put(0x42, 8); },
      "invalid block header 0x42 (expected 0x31 or 0x17)");
  add(
      "origPtr", [](BitWriter& w) { w.put(0x31, 8), w.put(900011, 24); },
      "origPtr out of range: 900011");
  add(
      "no symbols", [](BitWriter& w) { w.put(0x31, 8), w.put(0, 24), w.put(0, 16); },
      "no symbols in use");
  auto head = [](int groups, std::uint32_t selectors) {
    return [=](BitWriter& w) {
      w.put(0x31, 8), w.put(0, 24), w.put(0x8000, 16), w.put(0x8000, 16);
      w.put(groups, 3), w.put(selectors, 15);
    };
  };
  add("one table", head(1, 1), "nGroups out of range: 1");
  add("seven tables", head(7, 1), "nGroups out of range: 7");
  add("no selectors", head(2, 0), "nSelectors < 1");
  add(
      "selector past those used",
      [](BitWriter& w) {
        w.put(0x31, 8), w.put(0, 24), w.put(0x8000, 16), w.put(0xC000, 16), w.put(2, 3);
        w.put(32767, 15);
        for (int i = 0; i < 32766; ++i) w.bit(false);
        w.put(0b11, 2);
      },
      "selector MTF value >= nGroups");
  add(
      "selector", [&](BitWriter& w) { head(2, 1)(w), w.put(0b11, 2); },
      "selector MTF value >= nGroups");
  add(
      "length 0", [&](BitWriter& w) { head(2, 1)(w), w.bit(false), w.put(0, 5); },
      "code length out of range: 0");
  add(
      "length 21", [&](BitWriter& w) { head(2, 1)(w), w.bit(false), w.put(20, 5), w.put(0b10, 2); },
      "code length out of range: 21");
  add(
      "selectors run out",
      [](BitWriter& w) {
        block_head(w, 0, 1);
        for (int i = 0; i < 51; ++i) w.put(0b10, 2);
      },
      "ran out of selectors");
  add(
      "block overflow",
      [](BitWriter& w) {
        block_head(w, 0, 18002);
        for (int i = 0; i < 900001; ++i) w.put(0b10, 2);
      },
      "block overflow");
  add(
      "run too long",
      [](BitWriter& w) {
        block_head(w, 0, 1);
        for (int i = 0; i < 20; ++i) w.put(0b00, 2);
      },
      "block overflow during RLE expansion");
  add(
      "incomplete code",
      [](BitWriter& w) {
        w.put(0x31, 8), w.put(0, 24), w.put(0x8000, 16), w.put(0xC000, 16), w.put(2, 3),
            w.put(1, 15);
        w.bit(false);
        for (int t = 0; t < 2; ++t) {
          w.put(3, 5);
          for (int s = 0; s < 4; ++s) w.bit(false);
        }
        w.put(0xFFFFFF, 24);
      },
      "Huffman code length exceeds 20");
  add(
      "origPtr past the block",
      [](BitWriter& w) {
        block_head(w, 1, 1);
        w.put(0b10, 2), w.put(0b11, 2);
      },
      "origPtr 1 out of range for nblock 1");
  add(
      "cut short", [](BitWriter& w) { block_head(w, 0, 1), w.put(0b10, 2); },
      "unexpected end of input");
  add(
      "run without its count",
      [](BitWriter& w) {
        block_head(w, 0, 1);
        w.put(0b10, 2), w.put(0b00, 2), w.put(0b00, 2), w.put(0b11, 2), w.put(0x17, 8);
      },
      "block ends inside a run: four equal bytes without their count");
  add(
      "links that do not lead back",
      [](BitWriter& w) {
        block_head(w, 1, 1);
        w.put(0b00, 2), w.put(0b10, 2), w.put(0b10, 2), w.put(0b11, 2), w.put(0x17, 8);
      },
      "damaged block: its links do not lead back to origPtr");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(decompress_nsis_data(c.stream, NsisMethod::Bzip2, NsisLimitMode::Fail, 1000)),
              c.text);
  }
  // The same head with a sound body decodes: one byte 0x01; so does one with every selector the
  // field can count, of which those past what a block needs are read and left unused.
  for (const std::uint32_t selectors : {1u, 18003u, 32767u}) {
    SCOPED_TRACE(selectors);
    BitWriter sound;
    block_head(sound, 0, selectors);
    sound.put(0b10, 2), sound.put(0b11, 2), sound.put(0x17, 8);
    auto out = decode_nsis_bzip2(sound.finish(), NsisLimitMode::Fail, 10, false);
    ASSERT_TRUE(out) << failure(out);
    EXPECT_EQ(out->data, Bytes{1});
  }
}

}  // namespace
}  // namespace tarvok::nsis
