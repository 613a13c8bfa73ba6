#include "codepage/decode.hpp"

#include <cstdint>

#include "codepage/tables.hpp"

namespace tarvok::codepage {
namespace {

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

bool ascii(std::uint32_t b) {
  return b < 0x80;
}
bool in(std::uint32_t b, std::uint32_t lo, std::uint32_t hi) {
  return b >= lo && b <= hi;
}

// Each decoder walks the bytes with an index; "prepending" bytes to the stream, as the standard
// words it, always puts back bytes just read, so it is a step back of the index.

void utf8(ByteView in_bytes, Sink& sink) {
  std::uint32_t cp = 0, seen = 0, needed = 0, lower = 0x80, upper = 0xBF;
  for (std::size_t i = 0; i < in_bytes.size(); ++i) {
    const std::uint32_t b = in_bytes[i];
    if (needed == 0) {
      if (ascii(b)) {
        sink.put(b);
      } else if (in(b, 0xC2, 0xDF)) {
        needed = 1;
        cp = b & 0x1F;
      } else if (in(b, 0xE0, 0xEF)) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0xF;
      } else if (in(b, 0xF0, 0xF4)) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x7;
      } else if (sink.error()) {
        return;
      }
      continue;
    }
    if (!in(b, lower, upper)) {
      cp = needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      --i;
      if (sink.error()) return;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen != needed) continue;
    sink.put(cp);
    cp = needed = seen = 0;
  }
  if (needed != 0) sink.error();
}

void utf16(ByteView in_bytes, bool big_endian, Sink& sink) {
  std::uint32_t lead_byte = kNone, lead_surrogate = kNone;
  for (std::size_t i = 0; i < in_bytes.size(); ++i) {
    const std::uint32_t b = in_bytes[i];
    if (lead_byte == kNone) {
      lead_byte = b;
      continue;
    }
    const std::uint32_t unit = big_endian ? (lead_byte << 8) + b : (b << 8) + lead_byte;
    lead_byte = kNone;
    if (lead_surrogate != kNone) {
      const std::uint32_t lead = lead_surrogate;
      lead_surrogate = kNone;
      if (in(unit, 0xDC00, 0xDFFF)) {
        sink.put(0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      i -= 2;
      if (sink.error()) return;
      continue;
    }
    if (in(unit, 0xD800, 0xDBFF)) {
      lead_surrogate = unit;
    } else if (in(unit, 0xDC00, 0xDFFF)) {
      if (sink.error()) return;
    } else {
      sink.put(unit);
    }
  }
  if (lead_byte != kNone || lead_surrogate != kNone) sink.error();
}

void single_byte(ByteView in_bytes, const std::uint16_t* table, Sink& sink) {
  for (const std::uint8_t b : in_bytes) {
    if (ascii(b)) {
      sink.put(b);
    } else if (table[b - 0x80] != 0xFFFF) {
      sink.put(table[b - 0x80]);
    } else if (sink.error()) {
      return;
    }
  }
}

std::uint32_t lookup(std::span<const std::uint16_t> index, std::uint32_t pointer) {
  if (pointer >= index.size() || index[pointer] == 0xFFFF) return kNone;
  return index[pointer];
}

std::uint32_t gb18030_range(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return kNone;
  if (pointer == 7457) return 0xE7C7;
  if (pointer >= 189000) return 0x10000 + pointer - 189000;
  std::uint32_t offset = 0, base = 0;
  for (const auto& range : tables::gb18030_ranges()) {
    if (range.pointer > pointer) break;
    offset = range.pointer;
    base = range.code_point;
  }
  return base + pointer - offset;
}

void gb18030(ByteView in_bytes, Sink& sink) {
  std::uint32_t first = 0, second = 0, third = 0;
  for (std::size_t i = 0; i < in_bytes.size(); ++i) {
    const std::uint32_t b = in_bytes[i];
    if (third != 0) {
      if (!in(b, 0x30, 0x39)) {
        i -= 3;
        first = second = third = 0;
        if (sink.error()) return;
        continue;
      }
      const std::uint32_t cp = gb18030_range(
          (((first - 0x81) * 10 + second - 0x30) * 126 + third - 0x81) * 10 + b - 0x30);
      first = second = third = 0;
      if (cp == kNone) {
        if (sink.error()) return;
      } else {
        sink.put(cp);
      }
      continue;
    }
    if (second != 0) {
      if (in(b, 0x81, 0xFE)) {
        third = b;
        continue;
      }
      i -= 2;
      first = second = 0;
      if (sink.error()) return;
      continue;
    }
    if (first != 0) {
      if (in(b, 0x30, 0x39)) {
        second = b;
        continue;
      }
      const std::uint32_t lead = first;
      first = 0;
      std::uint32_t cp = kNone;
      if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFE)) {
        const std::uint32_t offset = b < 0x7F ? 0x40 : 0x41;
        cp = lookup(tables::gb18030(), (lead - 0x81) * 190 + (b - offset));
      }
      if (cp != kNone) {
        sink.put(cp);
        continue;
      }
      if (ascii(b)) --i;
      if (sink.error()) return;
      continue;
    }
    if (ascii(b)) {
      sink.put(b);
    } else if (b == 0x80) {
      sink.put(0x20AC);
    } else if (in(b, 0x81, 0xFE)) {
      first = b;
    } else if (sink.error()) {
      return;
    }
  }
  if (first != 0 || second != 0 || third != 0) sink.error();
}

constexpr std::uint32_t kLead = 0xFFFFFFFE;
enum class Trail { Done, Fail, NewLead };

// The shape the double-byte decoders share: `single` maps a byte outside a pair (kLead starts a
// pair, kNone is malformed); `pair` decodes lead and trail into the sink. A failed pair whose
// trail byte is ASCII reads that byte again on its own.
template <typename Single, typename Pair>
void lead_trail(ByteView in_bytes, Sink& sink, Single single, Pair pair) {
  std::uint32_t lead = 0;
  for (std::size_t i = 0; i < in_bytes.size(); ++i) {
    const std::uint32_t b = in_bytes[i];
    if (lead != 0) {
      const std::uint32_t l = lead;
      lead = 0;
      const Trail t = pair(l, b);
      if (t == Trail::NewLead) lead = b;
      if (t != Trail::Fail) continue;
      if (ascii(b)) --i;
      if (sink.error()) return;
      continue;
    }
    const std::uint32_t cp = single(b);
    if (cp == kLead) {
      lead = b;
    } else if (cp != kNone) {
      sink.put(cp);
    } else if (sink.error()) {
      return;
    }
  }
  if (lead != 0) sink.error();
}

std::uint32_t ascii_or_lead(std::uint32_t b) {
  if (ascii(b)) return b;
  return in(b, 0x81, 0xFE) ? kLead : kNone;
}

Trail put(Sink& sink, std::uint32_t cp) {
  if (cp == kNone) return Trail::Fail;
  sink.put(cp);
  return Trail::Done;
}

void big5(ByteView in_bytes, Sink& sink) {
  lead_trail(in_bytes, sink, ascii_or_lead, [&](std::uint32_t l, std::uint32_t b) {
    if (!in(b, 0x40, 0x7E) && !in(b, 0xA1, 0xFE)) return Trail::Fail;
    const std::uint32_t pointer = (l - 0x81) * 157 + (b - (b < 0x7F ? 0x40 : 0x62));
    // Four pointers stand for two code points each.
    const std::uint32_t pairs[][3] = {{1133, 0x00CA, 0x0304},
                                      {1135, 0x00CA, 0x030C},
                                      {1164, 0x00EA, 0x0304},
                                      {1166, 0x00EA, 0x030C}};
    for (const auto& p : pairs) {
      if (p[0] != pointer) continue;
      sink.put(p[1]);
      sink.put(p[2]);
      return Trail::Done;
    }
    const auto index = tables::big5();
    if (pointer >= index.size() || index[pointer] == 0) return Trail::Fail;
    return put(sink, index[pointer]);
  });
}

void euc_kr(ByteView in_bytes, Sink& sink) {
  lead_trail(in_bytes, sink, ascii_or_lead, [&](std::uint32_t l, std::uint32_t b) {
    if (!in(b, 0x41, 0xFE)) return Trail::Fail;
    return put(sink, lookup(tables::euc_kr(), (l - 0x81) * 190 + (b - 0x41)));
  });
}

void euc_jp(ByteView in_bytes, Sink& sink) {
  bool jis0212 = false;
  auto single = [](std::uint32_t b) {
    if (ascii(b)) return b;
    return b == 0x8E || b == 0x8F || in(b, 0xA1, 0xFE) ? kLead : kNone;
  };
  lead_trail(in_bytes, sink, single, [&](std::uint32_t l, std::uint32_t b) {
    if (l == 0x8E && in(b, 0xA1, 0xDF)) return put(sink, 0xFF61 - 0xA1 + b);
    if (l == 0x8F && in(b, 0xA1, 0xFE)) {
      jis0212 = true;
      return Trail::NewLead;
    }
    const bool use_0212 = jis0212;
    jis0212 = false;
    if (!in(l, 0xA1, 0xFE) || !in(b, 0xA1, 0xFE)) return Trail::Fail;
    return put(
        sink, lookup(use_0212 ? tables::jis0212() : tables::jis0208(), (l - 0xA1) * 94 + b - 0xA1));
  });
}

void shift_jis(ByteView in_bytes, Sink& sink) {
  auto single = [](std::uint32_t b) {
    if (ascii(b) || b == 0x80) return b;
    if (in(b, 0xA1, 0xDF)) return 0xFF61 - 0xA1 + b;
    return in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC) ? kLead : kNone;
  };
  lead_trail(in_bytes, sink, single, [&](std::uint32_t l, std::uint32_t b) {
    if (!in(b, 0x40, 0x7E) && !in(b, 0x80, 0xFC)) return Trail::Fail;
    const std::uint32_t pointer =
        (l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + b - (b < 0x7F ? 0x40 : 0x41);
    if (in(pointer, 8836, 10715)) return put(sink, 0xE000 - 8836 + pointer);
    return put(sink, lookup(tables::jis0208(), pointer));
  });
}

void iso_2022_jp(ByteView in_bytes, Sink& sink) {
  enum State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  State state = Ascii, output_state = Ascii;
  std::uint32_t lead = 0;
  bool output = false;
  const std::size_t n = in_bytes.size();
  // i == n stands for the end of the stream, which the escape states may put back.
  for (std::size_t i = 0; i <= n; ++i) {
    const bool eof = i == n;
    const std::uint32_t b = eof ? 0 : in_bytes[i];
    switch (state) {
      case Ascii:
      case Roman:
        if (eof) return;
        if (b == 0x1B) {
          state = EscapeStart;
          continue;
        }
        output = false;
        if (state == Roman && b == 0x5C) {
          sink.put(0xA5);
        } else if (state == Roman && b == 0x7E) {
          sink.put(0x203E);
        } else if (b < 0x80 && b != 0x0E && b != 0x0F) {
          sink.put(b);
        } else if (sink.error()) {
          return;
        }
        continue;
      case Katakana:
        if (eof) return;
        if (b == 0x1B) {
          state = EscapeStart;
          continue;
        }
        output = false;
        if (in(b, 0x21, 0x5F)) {
          sink.put(0xFF61 - 0x21 + b);
        } else if (sink.error()) {
          return;
        }
        continue;
      case LeadByte:
        if (eof) return;
        if (b == 0x1B) {
          state = EscapeStart;
          continue;
        }
        output = false;
        if (in(b, 0x21, 0x7E)) {
          lead = b;
          state = TrailByte;
        } else if (sink.error()) {
          return;
        }
        continue;
      case TrailByte:
        if (eof) {
          state = LeadByte;
          --i;
          if (sink.error()) return;
          continue;
        }
        if (b == 0x1B) {
          state = EscapeStart;
          if (sink.error()) return;
          continue;
        }
        state = LeadByte;
        if (in(b, 0x21, 0x7E)) {
          const std::uint32_t cp = lookup(tables::jis0208(), (lead - 0x21) * 94 + b - 0x21);
          if (cp != kNone) {
            sink.put(cp);
            continue;
          }
        }
        if (sink.error()) return;
        continue;
      case EscapeStart:
        if (!eof && (b == 0x24 || b == 0x28)) {
          lead = b;
          state = Escape;
          continue;
        }
        --i;
        output = false;
        state = output_state;
        if (sink.error()) return;
        continue;
      case Escape: {
        const std::uint32_t l = lead;
        lead = 0;
        int next = -1;
        if (!eof && l == 0x28 && b == 0x42) next = Ascii;
        if (!eof && l == 0x28 && b == 0x4A) next = Roman;
        if (!eof && l == 0x28 && b == 0x49) next = Katakana;
        if (!eof && l == 0x24 && (b == 0x40 || b == 0x42)) next = LeadByte;
        if (next >= 0) {
          state = output_state = static_cast<State>(next);
          const bool was_output = output;
          output = true;
          if (was_output && sink.error()) return;
          continue;
        }
        i -= 2;  // the escape's lead byte and this byte (or the end) go back
        output = false;
        state = output_state;
        if (sink.error()) return;
        continue;
      }
    }
  }
}

tables::SingleByte single_byte_table(Encoding e) {
  switch (e) {
    case Encoding::ibm866:
      return tables::SingleByte::ibm866;
    case Encoding::iso_8859_2:
      return tables::SingleByte::iso_8859_2;
    case Encoding::iso_8859_3:
      return tables::SingleByte::iso_8859_3;
    case Encoding::iso_8859_4:
      return tables::SingleByte::iso_8859_4;
    case Encoding::iso_8859_5:
      return tables::SingleByte::iso_8859_5;
    case Encoding::iso_8859_6:
      return tables::SingleByte::iso_8859_6;
    case Encoding::iso_8859_7:
      return tables::SingleByte::iso_8859_7;
    case Encoding::iso_8859_8:
    case Encoding::iso_8859_8_i:
      return tables::SingleByte::iso_8859_8;
    case Encoding::iso_8859_10:
      return tables::SingleByte::iso_8859_10;
    case Encoding::iso_8859_13:
      return tables::SingleByte::iso_8859_13;
    case Encoding::iso_8859_14:
      return tables::SingleByte::iso_8859_14;
    case Encoding::iso_8859_15:
      return tables::SingleByte::iso_8859_15;
    case Encoding::iso_8859_16:
      return tables::SingleByte::iso_8859_16;
    case Encoding::koi8_r:
      return tables::SingleByte::koi8_r;
    case Encoding::koi8_u:
      return tables::SingleByte::koi8_u;
    case Encoding::macintosh:
      return tables::SingleByte::macintosh;
    case Encoding::windows_874:
      return tables::SingleByte::windows_874;
    case Encoding::windows_1250:
      return tables::SingleByte::windows_1250;
    case Encoding::windows_1251:
      return tables::SingleByte::windows_1251;
    case Encoding::windows_1253:
      return tables::SingleByte::windows_1253;
    case Encoding::windows_1254:
      return tables::SingleByte::windows_1254;
    case Encoding::windows_1255:
      return tables::SingleByte::windows_1255;
    case Encoding::windows_1256:
      return tables::SingleByte::windows_1256;
    case Encoding::windows_1257:
      return tables::SingleByte::windows_1257;
    case Encoding::windows_1258:
      return tables::SingleByte::windows_1258;
    case Encoding::x_mac_cyrillic:
      return tables::SingleByte::x_mac_cyrillic;
    default:
      return tables::SingleByte::windows_1252;
  }
}

void run(Encoding e, ByteView bytes, Sink& sink) {
  switch (e) {
    case Encoding::utf8:
      return utf8(bytes, sink);
    case Encoding::utf16le:
      return utf16(bytes, false, sink);
    case Encoding::utf16be:
      return utf16(bytes, true, sink);
    case Encoding::gbk:
    case Encoding::gb18030:
      return gb18030(bytes, sink);
    case Encoding::big5:
      return big5(bytes, sink);
    case Encoding::euc_jp:
      return euc_jp(bytes, sink);
    case Encoding::iso_2022_jp:
      return iso_2022_jp(bytes, sink);
    case Encoding::shift_jis:
      return shift_jis(bytes, sink);
    case Encoding::euc_kr:
      return euc_kr(bytes, sink);
    case Encoding::replacement:
      if (!bytes.empty()) sink.error();
      return;
    default:
      return single_byte(bytes, tables::single_byte(single_byte_table(e)), sink);
  }
}

}  // namespace

std::string_view encoding_name(Encoding e) {
  static constexpr std::string_view names[] = {
      "UTF-8",          "UTF-16LE",     "UTF-16BE",     "IBM866",       "ISO-8859-2",
      "ISO-8859-3",     "ISO-8859-4",   "ISO-8859-5",   "ISO-8859-6",   "ISO-8859-7",
      "ISO-8859-8",     "ISO-8859-8-I", "ISO-8859-10",  "ISO-8859-13",  "ISO-8859-14",
      "ISO-8859-15",    "ISO-8859-16",  "KOI8-R",       "KOI8-U",       "macintosh",
      "windows-874",    "windows-1250", "windows-1251", "windows-1252", "windows-1253",
      "windows-1254",   "windows-1255", "windows-1256", "windows-1257", "windows-1258",
      "x-mac-cyrillic", "GBK",          "gb18030",      "Big5",         "EUC-JP",
      "ISO-2022-JP",    "Shift_JIS",    "EUC-KR",       "replacement"};
  return names[static_cast<int>(e)];
}

std::optional<std::string> decode_strict(Encoding encoding, ByteView bytes) {
  Sink sink(true);
  run(encoding, bytes, sink);
  if (sink.failed()) return std::nullopt;
  return sink.take();
}

std::string decode_replacing(Encoding encoding, ByteView bytes) {
  Sink sink(false);
  run(encoding, bytes, sink);
  return sink.take();
}

}  // namespace tarvok::codepage
