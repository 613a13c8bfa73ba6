/*
 * Builds pull-style decoders for raw deflate (zlib), raw LZMA1 (liblzma), bzip2 and stored data.
 * Each decoder draws input pieces from an InputFeed such as WindowFeed, where an empty piece means
 * the input has ended. open_stream_decoder picks the decoder by method and charges its state to
 * the listing's account. Deflate and bzip2 are charged a fixed amount, while LZMA charges its
 * dictionary inside open(). Callers then pull output with read(), and more_after_stop() probes one
 * byte to tell a stream that ends exactly here from one that goes on.
 */
#include "nsis/stream_decoder.hpp"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>

#include <fmt/format.h>

#include "nsis/bzip2.hpp"
#include "nsis/errors.hpp"

namespace tarvok::nsis {
namespace {

// The largest piece WindowFeed hands out per next(), which bounds each file view to 64 KiB.
constexpr std::uint64_t kFeedPiece = 64 * 1024;

tl::unexpected<Error> deflate_failed(std::string_view message) {
  return fail(decompression_failed("deflate", message));
}
tl::unexpected<Error> lzma_failed(std::string_view message) {
  return fail(decompression_failed("lzma", message));
}
// Worded by `cause`, keeping the bound of the listing's own that stopped it, if one did.
tl::unexpected<Error> lzma_failed(const Error& cause) {
  Error error = decompression_failed("lzma", cause.text());
  if (auto bound = cause.fact<listing::ListingBound>()) error.with(std::move(*bound));
  return fail(std::move(error));
}
// Any method other than deflate or bzip2 is worded as lzma. The error carries the listing's memory
// bound.
tl::unexpected<Error> no_room(NsisMethod method, std::uint64_t bytes,
                              const listing::ListingAccount& account) {
  return fail(decompression_failed(method == NsisMethod::Deflate ? "deflate"
                                   : method == NsisMethod::Bzip2 ? "bzip2"
                                                                 : "lzma",
                                   fmt::format("the decoder's {} bytes of state are more than the "
                                               "listing's memory has left ({} bytes)",
                                               bytes, account.memory_left()))
                  .with(listing::memory_bound(account.memory_limit())));
}

class DeflateDecoder final : public StreamDecoder {
 public:
  DeflateDecoder(InputFeed& input, InputEnd end) : input_(input), end_(end) {
    // Window bits of -15 select raw deflate with a 32 KiB window and no zlib header or checksum.
    // On failure ready_ stays false, so the destructor skips inflateEnd and open_stream_decoder
    // reports an error.
    ready_ = inflateInit2(&z_, -15) == Z_OK;
  }
  ~DeflateDecoder() override {
    if (ready_) inflateEnd(&z_);
  }
  DeflateDecoder(const DeflateDecoder&) = delete;
  DeflateDecoder& operator=(const DeflateDecoder&) = delete;

  bool ready() const { return ready_; }
  bool finished() const override { return finished_; }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t produced = 0;
    while (produced < out.size() && !finished_ && !stopped_) {
      TRY(feed());
      // avail_out is a uInt, so a larger span is filled over several turns of the loop.
      const auto room = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT_MAX));
      z_.next_out = out.data() + produced;
      z_.avail_out = room;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      produced += room - z_.avail_out;
      if (rc == Z_STREAM_END) {
        finished_ = true;
      } else if (rc == Z_BUF_ERROR && z_.avail_in == 0 && input_done_) {
        if (end_ == InputEnd::Strict) return deflate_failed("incomplete deflate stream");
        stopped_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        // Strict mode words every other zlib error the same way. Otherwise a preset-dictionary
        // request and zlib's own message are told apart, but both still fail.
        if (end_ == InputEnd::Strict) return deflate_failed("corrupt deflate stream");
        if (rc == Z_NEED_DICT) return deflate_failed("requires a dictionary");
        return deflate_failed(z_.msg ? z_.msg : "deflate decompression error");
      }
    }
    return produced;
  }

  // One byte more: the stream goes on unless it ends right here.
  bool more_after_stop() override {
    // A feed failure counts as the stream going on. Only a Z_STREAM_END that produced nothing
    // means the stream ends here; a byte out or any error counts as more. The probe byte is
    // discarded.
    if (finished_) return false;
    if (!feed()) return true;
    std::uint8_t probe = 0;
    z_.next_out = &probe;
    z_.avail_out = 1;
    return !(inflate(&z_, Z_NO_FLUSH) == Z_STREAM_END && z_.avail_out == 1);
  }

 private:
  Status feed() {
    // New input is pulled only after zlib has used all of the last piece. An empty piece marks the
    // end of input for good.
    if (z_.avail_in != 0 || input_done_) return {};
    TRY_ASSIGN(const ByteView piece, input_.next());
    if (piece.empty()) {
      input_done_ = true;
      return {};
    }
    // inflate only reads through next_in, so the const_cast only fits zlib's non-const field.
    z_.next_in = const_cast<Bytef*>(piece.data());
    z_.avail_in = static_cast<uInt>(piece.size());
    return {};
  }

  InputFeed& input_;
  InputEnd end_;
  z_stream z_{};
  bool ready_ = false;
  bool input_done_ = false;
  bool finished_ = false;
  bool stopped_ = false;
};

class LzmaDecoder final : public StreamDecoder {
 public:
  explicit LzmaDecoder(InputFeed& input) : input_(input) {}
  ~LzmaDecoder() override { lzma_end(&s_); }
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;

  // The 5-byte properties header, then the first byte of the range coder, which must be 0.
  Status open(std::uint64_t dictionary_limit, DecoderCharge charge) {
    // The header may span several feed pieces. Whatever the last piece holds past the six bytes
    // stays in pending_ for read().
    std::array<std::uint8_t, 6> head{};
    std::size_t have = 0;
    while (have < head.size()) {
      TRY_ASSIGN(pending_, input_.next());
      if (pending_.empty()) break;
      const std::size_t take = std::min(head.size() - have, pending_.size());
      std::copy_n(pending_.begin(), take, head.begin() + static_cast<std::ptrdiff_t>(have));
      have += take;
      pending_ = pending_.subspan(take);
    }
    if (have < 5) return lzma_failed("LZMA stream too short (need at least 5 bytes for header)");
    const std::uint8_t props = head[0];
    // The props byte packs (pb * 5 + lp) * 9 + lc, so it must be below 225. Example: 93 gives lc
    // 3, lp 0 and pb 2.
    if (props >= 9 * 5 * 5) return lzma_failed("invalid props byte");
    lzma_options_lzma options{};
    options.lc = props % 9;
    options.lp = (props / 9) % 5;
    options.pb = props / 45;
    if (options.lc + options.lp > LZMA_LCLP_MAX) return lzma_failed("invalid lc or lp or pb");
    // Bytes 1 to 4 hold the dictionary size, little-endian. For example, 00 00 00 01 reads as 1 <<
    // 24, which is 16 MiB.
    const std::uint64_t declared = static_cast<std::uint64_t>(head[1]) | (head[2] << 8) |
                                   (head[3] << 16) | (static_cast<std::uint64_t>(head[4]) << 24);
    if (have == 5) return lzma_failed("unexpected end of LZMA input");
    if (head[5] != 0) return lzma_failed("range decoder first byte is not zero");
    // dictionary_hold_ is a member, so the account charge lasts as long as the decoder. A refusal
    // keeps the listing's bound in the error.
    auto dictionary = listing::hold_lzma_dictionary(options, declared, dictionary_limit, charge,
                                                    dictionary_hold_);
    if (!dictionary) return lzma_failed(dictionary.error());
    dictionary_ = *dictionary;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder(&s_, filters) != LZMA_OK) return lzma_failed("invalid lc or lp or pb");
    // The range coder's first byte was consumed along with the header, so it is handed back to
    // liblzma as the first input. first_ is a member, so that pointer stays valid into read().
    first_ = head[5];
    s_.next_in = &first_;
    s_.avail_in = 1;
    return {};
  }

  bool finished() const override { return finished_; }
  std::optional<listing::LzmaDictionary> past_dictionary() const override {
    if (!past_dictionary_) return std::nullopt;
    return dictionary_;
  }
  // One byte more: the stream goes on unless it ends right here.
  bool more_after_stop() override {
    // Reads one byte and drops it. A failed read, a byte produced, or no end reached all count as
    // more.
    if (finished_) return false;
    std::uint8_t probe = 0;
    auto n = read(std::span(&probe, 1));
    return !n || *n != 0 || !finished_;
  }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t produced = 0;
    while (produced < out.size() && !finished_) {
      // Leftover header bytes in pending_ are used before a new piece is fetched. An empty piece
      // switches lzma_code to LZMA_FINISH.
      if (s_.avail_in == 0 && !input_done_) {
        if (pending_.empty()) {
          TRY_ASSIGN(pending_, input_.next());
        }
        if (pending_.empty()) input_done_ = true;
        s_.next_in = pending_.data();
        s_.avail_in = pending_.size();
        pending_ = {};
      }
      s_.next_out = out.data() + produced;
      s_.avail_out = out.size() - produced;
      const std::size_t in_before = s_.avail_in;
      const lzma_ret rc = lzma_code(&s_, input_done_ ? LZMA_FINISH : LZMA_RUN);
      const std::size_t made = out.size() - produced - s_.avail_out;
      produced += made;
      if (rc == LZMA_STREAM_END) {
        finished_ = true;
        break;
      }
      // LZMA_OK is fine while input was used, output was made, or more input may come. At the end
      // of input with no progress it means the data stopped early, and LZMA_BUF_ERROR means the
      // same.
      if (rc == LZMA_OK && (s_.avail_in != in_before || made != 0 || !input_done_)) continue;
      if (rc == LZMA_OK || rc == LZMA_BUF_ERROR) return lzma_failed("unexpected end of LZMA input");
      if (rc == LZMA_MEM_ERROR) return lzma_failed("out of memory");
      if (rc == LZMA_OPTIONS_ERROR) return lzma_failed("invalid lc or lp or pb");
      // A data error that the held dictionary may explain is reported with the dictionary's own
      // text and bound. After that, past_dictionary() returns the dictionary.
      if (rc == LZMA_DATA_ERROR && dictionary_.may_refer_past()) {
        past_dictionary_ = true;
        return fail(
            decompression_failed("lzma", dictionary_.past_text()).with(dictionary_.bound()));
      }
      return lzma_failed("corrupt LZMA data");
    }
    return produced;
  }

 private:
  InputFeed& input_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  WindowView pending_;
  std::uint8_t first_ = 0;
  listing::LzmaDictionary dictionary_;
  listing::AccountHold dictionary_hold_;
  bool past_dictionary_ = false;
  bool input_done_ = false;
  bool finished_ = false;
};

// Method "none": the input is the output.
class StoredDecoder final : public StreamDecoder {
 public:
  explicit StoredDecoder(InputFeed& input) : input_(input) {}
  bool finished() const override { return finished_; }
  bool more_after_stop() override { return false; }
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t produced = 0;
    // An empty piece from the feed ends the data, so later reads return 0.
    while (produced < out.size() && !finished_) {
      if (pending_.empty()) {
        TRY_ASSIGN(pending_, input_.next());
      }
      if (pending_.empty()) {
        finished_ = true;
        break;
      }
      const std::size_t take = std::min(out.size() - produced, pending_.size());
      std::copy_n(pending_.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(produced));
      pending_ = pending_.subspan(take);
      produced += take;
    }
    return produced;
  }

 private:
  InputFeed& input_;
  WindowView pending_;
  bool finished_ = false;
};

}  // namespace

// Both ends are clamped to the file. For a 100-byte file, offset 90 and length 50 give the range
// 90 to 100, and an offset past the end gives an empty range.
WindowFeed::WindowFeed(ReadWindow& file, std::uint64_t offset, std::uint64_t length)
    : file_(file),
      position_(std::min(offset, file.size())),
      end_(position_ + std::min(length, file.size() - position_)) {}

Result<WindowView> WindowFeed::next() {
  // An empty view tells the decoders the range has ended. An empty view from the file before that
  // point is an error instead, so a short file is not taken for the end of the data.
  if (position_ >= end_) return WindowView{};
  TRY_ASSIGN(const WindowView piece,
             file_.view(position_, static_cast<std::size_t>(
                                       std::min<std::uint64_t>(end_ - position_, kFeedPiece))));
  if (piece.empty()) return fail(Error("the installer ended early"));
  position_ += piece.size();
  return piece;
}

// Any earlier hold is replaced by a fresh one on `account`. The result says whether the account
// had room for `bytes`.
bool StreamDecoder::hold_state(listing::ListingAccount& account, std::uint64_t bytes) {
  state_ = listing::AccountHold(account);
  return state_.grow_to(bytes);
}

Result<std::unique_ptr<StreamDecoder>> open_stream_decoder(NsisMethod method, InputFeed& input,
                                                           InputEnd end,
                                                           std::uint64_t dictionary_limit,
                                                           bool randomised_bit,
                                                           DecoderCharge charge) {
  std::unique_ptr<StreamDecoder> decoder;
  std::uint64_t fixed = 0;
  switch (method) {
    case NsisMethod::Deflate: {
      auto deflate = std::make_unique<DeflateDecoder>(input, end);
      if (!deflate->ready()) return deflate_failed("deflate decompression error");
      decoder = std::move(deflate);
      fixed = kInflateStateMemory;
      break;
    }
    case NsisMethod::Lzma: {
      auto lzma = std::make_unique<LzmaDecoder>(input);
      // LZMA charges its dictionary inside open(), so it has no fixed state charge here. Stored
      // data charges nothing.
      TRY(lzma->open(dictionary_limit, charge));
      return std::unique_ptr<StreamDecoder>(std::move(lzma));
    }
    case NsisMethod::Bzip2:
      decoder = make_bzip2_decoder(input, randomised_bit);
      fixed = kBzip2StateMemory;
      break;
    case NsisMethod::None:
      return std::unique_ptr<StreamDecoder>(std::make_unique<StoredDecoder>(input));
  }
  // A null decoder, whether from the bzip2 factory or from a method outside the switch, is
  // reported as an unknown method.
  if (!decoder) return fail(decompression_failed("none", "unknown method"));
  // With an account, the fixed state must fit both the decoder's share and what the account has
  // left. Without an account nothing is charged.
  if (charge.account && (fixed > charge.share || !decoder->hold_state(*charge.account, fixed))) {
    return no_room(method, fixed, *charge.account);
  }
  return decoder;
}

}  // namespace tarvok::nsis
