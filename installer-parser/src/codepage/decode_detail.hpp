#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.hpp"

// What the decoders share: the output sink and byte-range helpers.
namespace tarvok::codepage::detail {

constexpr std::uint32_t kNone = 0xFFFFFFFF;

// Collects code points as UTF-8 and notes the first malformed sequence. In strict mode the first
// error ends decoding.
class Sink {
 public:
  explicit Sink(bool strict) : strict_(strict) {}

  void put(std::uint32_t cp) {
    if (cp < 0x80) {
      out_.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out_.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out_.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out_.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out_.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // Returns true when decoding must stop.
  bool error() {
    failed_ = true;
    if (!strict_) put(0xFFFD);
    return strict_;
  }
  bool failed() const { return failed_; }
  std::string take() { return std::move(out_); }

 private:
  bool strict_;
  bool failed_ = false;
  std::string out_;
};

inline bool ascii(std::uint32_t b) {
  return b < 0x80;
}
inline bool in(std::uint32_t b, std::uint32_t lo, std::uint32_t hi) {
  return b >= lo && b <= hi;
}

// Each decoder walks the bytes with an index; "prepending" bytes to the stream, as the standard
// words it, always puts back bytes just read, so it is a step back of the index.

// The CJK decoders (decode_cjk.cpp).
void gb18030(ByteView in_bytes, Sink& sink);
void big5(ByteView in_bytes, Sink& sink);
void euc_kr(ByteView in_bytes, Sink& sink);
void euc_jp(ByteView in_bytes, Sink& sink);
void shift_jis(ByteView in_bytes, Sink& sink);
void iso_2022_jp(ByteView in_bytes, Sink& sink);

}  // namespace tarvok::codepage::detail
