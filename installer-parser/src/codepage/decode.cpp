/*
 * Decodes bytes in a chosen encoding into a Sink. run picks the UTF-8, UTF-16 or single-byte
 * decoder here, or a multi-byte one from detail. Each decoder hands code points to sink.put and
 * reports malformed spots with sink.error(), returning at once when that call gives true.
 * decode_strict uses a Sink built with true and gives nothing once it failed; decode_replacing
 * uses one built with false and returns whatever was collected.
 */
#include "codepage/decode.hpp"

#include <cstdint>

#include "codepage/decode_detail.hpp"
#include "codepage/tables.hpp"

namespace tarvok::codepage {
namespace {

using namespace detail;

// cp gathers payload bits, needed and seen count continuation bytes, and lower and upper bound the
// next continuation byte. The bounds are narrowed after E0, ED, F0 and F4, so overlong forms,
// surrogates and values past U+10FFFF fail. Example: E2 82 AC gives cp 2, then (2 << 6) | 2 =
// 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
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
    // A byte out of range ends the sequence with one error and is read again on its own through
    // --i, so E3 41 gives one error followed by 'A'.
    if (!in(b, lower, upper)) {
      cp = needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      --i;
      if (sink.error()) return;
      continue;
    }
    // Only the first continuation byte is narrowed, so the bounds go back to 80..BF after it.
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen != needed) continue;
    sink.put(cp);
    cp = needed = seen = 0;
  }
  // Input that ends inside a sequence counts as one error.
  if (needed != 0) sink.error();
}

// Pairs bytes into 16-bit units in the given byte order and holds a high surrogate until the next
// unit. Example: little-endian 3D D8 00 DE gives lead D83D and unit DE00, so 0x10000 + (0x3D <<
// 10) + 0x200 = 0x1F600.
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
      // A high surrogate not followed by a low one is one error. i steps back two, so the unit
      // just read is decoded again on its own.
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
  // A leftover odd byte or a high surrogate at the end counts as one error.
  if (lead_byte != kNone || lead_surrogate != kNone) sink.error();
}

// Bytes below 0x80 pass through; others index table at b - 0x80 (0 to 127), where an entry of
// 0xFFFF marks an unmapped byte.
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

// ISO-8859-8-I shares the ISO-8859-8 table. windows_1252 has no case of its own and reaches its
// table through default.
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
      // The replacement encoding gives no output and one error for any non-empty input.
      if (!bytes.empty()) sink.error();
      return;
    default:
      return single_byte(bytes, tables::single_byte(single_byte_table(e)), sink);
  }
}

}  // namespace

// names follows the order of the Encoding enumerators, so a new enumerator needs its name at the
// same place.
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
