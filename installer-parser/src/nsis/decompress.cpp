/*
 * Decodes an NSIS header or data block held in memory into bytes that stay within a caller's
 * limit. decompress_nsis_data chooses by method: stored data is copied, Deflate and LZMA go
 * straight to collect, and bzip2 goes through decode_nsis_bzip2, which also calls collect. collect
 * opens a stream decoder over the input and fills an OutputBuffer piece by piece. The limit mode
 * then decides between plain data, data flagged as cut, and an error.
 */
#include "nsis/decompress.hpp"

#include "nsis/bzip2.hpp"
#include "nsis/errors.hpp"
#include "nsis/output_buffer.hpp"

namespace tarvok::nsis {
namespace {

// Each read asks the output buffer for at most this much room, so the decoder writes into the
// result in 64 KiB steps.
constexpr std::uint64_t kOutPiece = 64 * 1024;

// One decoder over bytes in memory, its output kept up to the limit by the mode's rule. Fail
// decodes one byte past the limit to see whether there is more; Stop and Cut ask the decoder
// whether the stream goes on, so the output never holds more than the limit.
Result<Decompressed> collect(ByteView input, NsisMethod method, NsisLimitMode mode,
                             std::uint64_t limit, bool randomised_bit) {
  ViewFeed feed(input);
  // Only Deflate under Stop opens its input end leniently; every other pair of method and mode
  // needs a strict end.
  const InputEnd end = method == NsisMethod::Deflate && mode == NsisLimitMode::Stop
                           ? InputEnd::Lenient
                           : InputEnd::Strict;
  TRY_ASSIGN(auto decoder, open_stream_decoder(method, feed, end, limit, randomised_bit));
  const bool past_limit = mode == NsisLimitMode::Fail;
  // Under Fail the buffer takes one byte more than the limit, which tells a stream of exactly
  // `limit` bytes from a longer one: with a limit of 100, 100 bytes pass and 101 bytes fail.
  OutputBuffer out(past_limit ? plus_one(limit) : limit);
  while (!out.full()) {
    std::uint64_t room = 0;
    std::uint8_t* space = out.space(kOutPiece, room);
    TRY_ASSIGN(const std::size_t n,
               decoder->read(std::span(space, static_cast<std::size_t>(room))));
    out.commit(n);
    // A short read means the decoder has no more output, so the loop ends before the buffer is
    // full.
    if (n < room) break;
  }
  if (past_limit) {
    if (out.size() <= limit) return Decompressed{std::move(out).take(limit), false};
    if (mode == NsisLimitMode::Fail) return fail(output_limit(limit));
    return Decompressed{std::move(out).take(limit), true};
  }
  // A full buffer alone does not prove a cut, since the stream may end exactly at the limit, so
  // the decoder is asked whether output follows.
  const bool cut = out.full() && decoder->more_after_stop();
  return Decompressed{std::move(out).take(limit), cut};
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
  // A method is picked from the first byte only when enough bytes follow it; any other non-empty
  // input, short ones included, is taken as Deflate.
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
    case NsisMethod::Deflate:
      return collect(input, method, mode, limit, false);
    case NsisMethod::Bzip2: {
      // The plain bzip2 reading is tried first and the randomised one second; when both fail, the
      // error from the first is returned.
      auto plain = decode_nsis_bzip2(input, mode, limit, false);
      if (plain) return plain;
      auto randomised = decode_nsis_bzip2(input, mode, limit, true);
      if (randomised) return randomised;
      return plain;
    }
  }
  return fail(decompression_failed(method_name(method), "unknown method"));
}

Result<Decompressed> decode_nsis_bzip2(ByteView input, NsisLimitMode mode, std::uint64_t limit,
                                       bool randomised_bit) {
  if (input.empty()) return fail(decompression_failed("bzip2", "empty input"));
  return collect(input, NsisMethod::Bzip2, mode, limit, randomised_bit);
}

}  // namespace tarvok::nsis
