#include "nsis/decompress.hpp"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

#include "nsis/bzip2.hpp"
#include "nsis/errors.hpp"
#include "nsis/output_buffer.hpp"

namespace tarvok::nsis {
namespace {

constexpr std::uint64_t kInPiece = 32 * 1024;
constexpr std::uint64_t kOutPiece = 64 * 1024;

class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&z_, -15) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// Limit mode Stop: as much as the stream gives up to the limit; input that ends early is what
// there is.
Result<Decompressed> inflate_stop(ByteView input, std::uint64_t limit) {
  Inflater inflater;
  if (!inflater.ok()) return fail(decompression_failed("deflate", "deflate decompression error"));
  z_stream& z = inflater.z();
  OutputBuffer out(limit, std::min<std::uint64_t>(limit, input.size() * 4 + kOutPiece));
  std::uint64_t fed = 0;
  bool ended = false;
  while (!out.full()) {
    if (z.avail_in == 0 && fed < input.size()) {
      const std::uint64_t piece = std::min<std::uint64_t>(input.size() - fed, UINT_MAX);
      z.next_in = const_cast<Bytef*>(input.data() + fed);
      z.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    std::uint64_t room = 0;
    z.next_out = out.space(kOutPiece * 16, room);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.commit(room - z.avail_out);
    if (rc == Z_STREAM_END) {
      ended = true;
      break;
    }
    if (rc == Z_NEED_DICT) return fail(decompression_failed("deflate", "requires a dictionary"));
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == input.size()) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail(decompression_failed("deflate", z.msg ? z.msg : "deflate decompression error"));
    }
  }
  bool cut = false;
  if (!ended && out.full()) {
    // Full output: the stream is cut unless it ends right here.
    std::uint8_t probe = 0;
    z.next_out = &probe;
    z.avail_out = 1;
    if (z.avail_in == 0 && fed < input.size()) {
      const std::uint64_t piece = std::min<std::uint64_t>(input.size() - fed, UINT_MAX);
      z.next_in = const_cast<Bytef*>(input.data() + fed);
      z.avail_in = static_cast<uInt>(piece);
    }
    cut = !(inflate(&z, Z_NO_FLUSH) == Z_STREAM_END && z.avail_out == 1);
  }
  const std::uint64_t size = out.size();
  return Decompressed{std::move(out).take(size), cut};
}

// Limit modes Fail and Cut: the stream must be whole and sound; output past the limit fails or
// is cut off.
Result<Decompressed> inflate_bounded(ByteView input, NsisLimitMode mode, std::uint64_t limit) {
  Inflater inflater;
  if (!inflater.ok()) return fail(decompression_failed("deflate", "corrupt deflate stream"));
  z_stream& z = inflater.z();
  OutputBuffer out(plus_one(limit), std::min<std::uint64_t>(limit, input.size() * 4 + kOutPiece));
  std::uint64_t fed = 0;
  while (true) {
    if (z.avail_in == 0 && fed < input.size()) {
      const std::uint64_t piece = std::min<std::uint64_t>(input.size() - fed, kInPiece);
      z.next_in = const_cast<Bytef*>(input.data() + fed);
      z.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    if (out.full()) break;
    std::uint64_t room = 0;
    z.next_out = out.space(kOutPiece, room);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.commit(room - z.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == input.size()) {
      return fail(decompression_failed("deflate", "incomplete deflate stream"));
    }
    if (rc != Z_BUF_ERROR) return fail(decompression_failed("deflate", "corrupt deflate stream"));
  }
  if (out.size() > limit) {
    if (mode == NsisLimitMode::Fail) return fail(output_limit(limit));
    return Decompressed{std::move(out).take(limit), true};
  }
  const std::uint64_t size = out.size();
  return Decompressed{std::move(out).take(size), false};
}

class LzmaStream {
 public:
  LzmaStream() = default;
  ~LzmaStream() { lzma_end(&s_); }
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
  lzma_stream& s() { return s_; }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
};

Result<Decompressed> lzma_decode(ByteView input, NsisLimitMode mode, std::uint64_t limit) {
  auto failed = [](std::string_view message) {
    return fail(decompression_failed("lzma", message));
  };
  if (input.size() < 5) return failed("LZMA stream too short (need at least 5 bytes for header)");
  const std::uint8_t props = input[0];
  if (props >= 9 * 5 * 5) return failed("invalid props byte");
  lzma_options_lzma options{};
  options.lc = props % 9;
  options.lp = (props / 9) % 5;
  options.pb = props / 45;
  if (options.lc + options.lp > LZMA_LCLP_MAX) return failed("invalid lc or lp or pb");
  std::uint64_t dictionary = static_cast<std::uint64_t>(input[1]) | (input[2] << 8) |
                             (input[3] << 16) | (static_cast<std::uint64_t>(input[4]) << 24);
  // The decoder allocates the whole dictionary up front; it never needs more than the output.
  if (limit <= UINT32_MAX && limit < dictionary) dictionary = limit;
  options.dict_size =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(dictionary, LZMA_DICT_SIZE_MIN));
  if (input.size() == 5) return failed("unexpected end of LZMA input");
  if (input[5] != 0) return failed("range decoder first byte is not zero");

  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  LzmaStream stream;
  lzma_stream& s = stream.s();
  if (lzma_raw_decoder(&s, filters) != LZMA_OK) return failed("invalid lc or lp or pb");

  const std::uint64_t cap = mode == NsisLimitMode::Stop ? limit : plus_one(limit);
  OutputBuffer out(cap, std::min<std::uint64_t>(limit, (input.size() - 5) * 4));
  s.next_in = input.data() + 5;
  s.avail_in = input.size() - 5;
  bool ended = false;
  while (!out.full()) {
    std::uint64_t room = 0;
    s.next_out = out.space(kOutPiece * 16, room);
    s.avail_out = room;
    const std::size_t in_before = s.avail_in;
    const lzma_ret rc = lzma_code(&s, LZMA_FINISH);
    out.commit(room - s.avail_out);
    if (rc == LZMA_STREAM_END) {
      ended = true;
      break;
    }
    if (rc == LZMA_OK && (s.avail_in != in_before || s.avail_out != room)) continue;
    if (rc == LZMA_OK || rc == LZMA_BUF_ERROR) return failed("unexpected end of LZMA input");
    if (rc == LZMA_MEM_ERROR) return failed("out of memory");
    if (rc == LZMA_OPTIONS_ERROR) return failed("invalid lc or lp or pb");
    return failed("corrupt LZMA data");
  }
  if (mode != NsisLimitMode::Stop && out.size() > limit) {
    if (mode == NsisLimitMode::Fail) return fail(output_limit(limit));
    return Decompressed{std::move(out).take(limit), true};
  }
  const bool cut = mode == NsisLimitMode::Stop && !ended && out.full();
  const std::uint64_t size = out.size();
  return Decompressed{std::move(out).take(size), cut};
}

}  // namespace

std::string_view method_name(NsisMethod method) {
  switch (method) {
    case NsisMethod::Deflate:
      return "deflate";
    case NsisMethod::Bzip2:
      return "bzip2";
    case NsisMethod::Lzma:
      return "lzma";
    case NsisMethod::None:
      return "none";
  }
  return "none";
}

NsisMethod guess_nsis_method(ByteView input) {
  if (input.empty()) return NsisMethod::None;
  if (input[0] == 0x5D && input.size() >= 5) return NsisMethod::Lzma;
  if (input[0] == 0x31 && input.size() >= 4) return NsisMethod::Bzip2;
  return NsisMethod::Deflate;
}

Result<Decompressed> decompress_nsis_data(ByteView input, NsisMethod method, NsisLimitMode mode,
                                          std::uint64_t limit) {
  switch (method) {
    case NsisMethod::None:
      return Decompressed{Bytes(input.begin(), input.end()), false};
    case NsisMethod::Lzma:
      return lzma_decode(input, mode, limit);
    case NsisMethod::Deflate:
      return mode == NsisLimitMode::Stop ? inflate_stop(input, limit)
                                         : inflate_bounded(input, mode, limit);
    case NsisMethod::Bzip2: {
      auto plain = decode_nsis_bzip2(input, mode, limit, false);
      if (plain) return plain;
      auto randomised = decode_nsis_bzip2(input, mode, limit, true);
      if (randomised) return randomised;
      return plain;
    }
  }
  return fail(decompression_failed(method_name(method), "unknown method"));
}

}  // namespace tarvok::nsis
