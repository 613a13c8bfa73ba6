#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "listing/account.hpp"
#include "listing/decoder_memory.hpp"
#include "platform/read_window.hpp"

namespace tarvok::nsis {

enum class NsisMethod : std::uint8_t { Deflate = 0, Bzip2 = 1, Lzma = 2, None = 3 };

// Where compressed bytes come from, one piece at a time.
class InputFeed {
 public:
  virtual ~InputFeed() = default;
  // The next piece, valid until the next call; empty at the end of the input.
  virtual Result<WindowView> next() = 0;
};

// Bytes held by the caller, given in one piece.
class ViewFeed final : public InputFeed {
 public:
  explicit ViewFeed(ByteView bytes) : bytes_(bytes) {}
  Result<WindowView> next() override { return std::exchange(bytes_, ByteView{}); }

 private:
  ByteView bytes_;
};

// A range of a file read through its window in pieces, so the input is never held whole.
class WindowFeed final : public InputFeed {
 public:
  WindowFeed(ReadWindow& file, std::uint64_t offset, std::uint64_t length);
  Result<WindowView> next() override;

 private:
  ReadWindow& file_;
  std::uint64_t position_;
  std::uint64_t end_;
};

// How a decoder met the end of its input before the end of its stream.
enum class InputEnd : std::uint8_t {
  Lenient,  // what came out so far is the stream
  Strict,   // an error
};

// A decompressor that produces its output piece by piece, holding only its own state (the LZMA
// dictionary, the bzip2 block), never the output.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  // Fills `out` as far as the stream goes; fewer bytes only at its end.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
  // The stream's own end was read (not merely the end of the input).
  virtual bool finished() const = 0;
  // After the output filled exactly what the caller wanted: whether the stream goes on, decided
  // without failing (the NSIS rule for a stop at a limit).
  virtual bool more_after_stop() = 0;
  // The last read failed where the stream may have referred back past a dictionary that the
  // listing's memory cut below what the stream declares: that dictionary.
  virtual std::optional<listing::LzmaDictionary> past_dictionary() const { return std::nullopt; }

  // Takes the decoder's own state from `account` for as long as the decoder lives; false when
  // the account has no room for it.
  [[nodiscard]] bool hold_state(listing::ListingAccount& account, std::uint64_t bytes);

 private:
  listing::AccountHold state_;
};

using listing::DecoderCharge;
using listing::kInflateStateMemory;

// `dictionary_limit`: an LZMA dictionary larger than this is never used (nothing past it is
// ever read), so it is not allocated. `randomised_bit`: bzip2 blocks carry the bit of the plain
// format. With a charge, the state is taken from the account and the LZMA dictionary is also no
// larger than the share of what the account has left; a decoder whose state does not fit fails.
Result<std::unique_ptr<StreamDecoder>> open_stream_decoder(NsisMethod method, InputFeed& input,
                                                           InputEnd end,
                                                           std::uint64_t dictionary_limit,
                                                           bool randomised_bit = false,
                                                           DecoderCharge charge = {});

}  // namespace tarvok::nsis
