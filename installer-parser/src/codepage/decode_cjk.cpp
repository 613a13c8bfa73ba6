/*
 * Decodes gb18030/GBK, Big5, EUC-KR, EUC-JP, Shift_JIS and ISO-2022-JP into a Sink, looking up
 * code points in index tables by a pointer computed from the bytes. Big5, EUC-KR, EUC-JP and
 * Shift_JIS share lead_trail, which holds a pending lead byte and calls a per-encoding pair
 * decoder. gb18030 and ISO-2022-JP keep their own state. On a bad sequence each decoder reports
 * one error through sink.error(), stops when that gives true, and may step i back so that a byte
 * is read again.
 */
#include "codepage/decode_detail.hpp"
#include "codepage/tables.hpp"

namespace tarvok::codepage::detail {
namespace {

// Gives kNone for a pointer past the table or an entry of 0xFFFF, so callers need no bound check.
std::uint32_t lookup(std::span<const std::uint16_t> index, std::uint32_t pointer) {
  if (pointer >= index.size() || index[pointer] == 0xFFFF) return kNone;
  return index[pointer];
}

// Pointers from 189000 map linearly from U+10000, and pointer 7457 has a fixed answer. Any other
// pointer takes the last entry of gb18030_ranges whose start is not above it and adds the distance
// from that start. Pointers 39420 to 188999, and those above 1237575, have no code point.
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

}  // namespace

// first, second and third hold the bytes read so far. A lead in 81..FE followed by 30..39 starts a
// four-byte form; any other trail makes a two-byte form.
void gb18030(ByteView in_bytes, Sink& sink) {
  std::uint32_t first = 0, second = 0, third = 0;
  for (std::size_t i = 0; i < in_bytes.size(); ++i) {
    const std::uint32_t b = in_bytes[i];
    if (third != 0) {
      if (!in(b, 0x30, 0x39)) {
        // A bad fourth byte fails the sequence, and i moves back three so that reading resumes at
        // the second byte.
        i -= 3;
        first = second = third = 0;
        if (sink.error()) return;
        continue;
      }
      // Example: 90 30 81 30 gives ((15 * 10 + 0) * 126 + 0) * 10 + 0 = 189000, which
      // gb18030_range turns into U+10000.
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
      // A bad third byte fails, and i moves back two so that the digit second byte is read again
      // as ASCII.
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
        // Trails skip 7F, so those from 80 subtract 41 instead of 40 to keep 190 contiguous trails
        // per lead; lead 81 with trail 7E gives 62, and with trail 80 gives 63.
        const std::uint32_t offset = b < 0x7F ? 0x40 : 0x41;
        cp = lookup(tables::gb18030(), (lead - 0x81) * 190 + (b - offset));
      }
      if (cp != kNone) {
        sink.put(cp);
        continue;
      }
      // Only an ASCII trail of a failed pair is read again; any other trail is consumed with the
      // error.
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
  // Input ending inside any sequence gives one error.
  if (first != 0 || second != 0 || third != 0) sink.error();
}

namespace {

// A value no code point has, returned by a single-byte mapper to say the byte starts a pair.
constexpr std::uint32_t kLead = 0xFFFFFFFE;
// Done consumes the pair and Fail marks it malformed. NewLead makes the trail the next lead, which
// the three-byte EUC-JP form uses.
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
      // NewLead keeps b as the lead, so the following byte is decoded as its trail.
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

// Turns a lookup result into a Trail: kNone fails, and anything else is put.
Trail put(Sink& sink, std::uint32_t cp) {
  if (cp == kNone) return Trail::Fail;
  sink.put(cp);
  return Trail::Done;
}

}  // namespace

void big5(ByteView in_bytes, Sink& sink) {
  lead_trail(in_bytes, sink, ascii_or_lead, [&](std::uint32_t l, std::uint32_t b) {
    if (!in(b, 0x40, 0x7E) && !in(b, 0xA1, 0xFE)) return Trail::Fail;
    // Big5 trails 40..7E and A1..FE give 63 + 94 = 157 per lead, so those from A1 subtract 62 to
    // follow on; lead 81 with trail 7E gives 62, and with trail A1 gives 63.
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
    // An entry of 0 or a pointer past the table is a failed pair.
    if (pointer >= index.size() || index[pointer] == 0) return Trail::Fail;
    return put(sink, index[pointer]);
  });
}

void euc_kr(ByteView in_bytes, Sink& sink) {
  lead_trail(in_bytes, sink, ascii_or_lead, [&](std::uint32_t l, std::uint32_t b) {
    // Trails run 41..FE, 190 per lead; lead 82 with trail 41 gives pointer 190.
    if (!in(b, 0x41, 0xFE)) return Trail::Fail;
    return put(sink, lookup(tables::euc_kr(), (l - 0x81) * 190 + (b - 0x41)));
  });
}

void euc_jp(ByteView in_bytes, Sink& sink) {
  // Set by a 8F pair so that the next pair looks up jis0212; it is cleared at that next pair
  // whatever its outcome.
  bool jis0212 = false;
  auto single = [](std::uint32_t b) {
    if (ascii(b)) return b;
    return b == 0x8E || b == 0x8F || in(b, 0xA1, 0xFE) ? kLead : kNone;
  };
  lead_trail(in_bytes, sink, single, [&](std::uint32_t l, std::uint32_t b) {
    // 8E with A1..DF maps straight onto U+FF61..U+FF9F.
    if (l == 0x8E && in(b, 0xA1, 0xDF)) return put(sink, 0xFF61 - 0xA1 + b);
    // 8F starts a three-byte form: its second byte becomes the new lead, and the third byte
    // becomes that lead's trail.
    if (l == 0x8F && in(b, 0xA1, 0xFE)) {
      jis0212 = true;
      return Trail::NewLead;
    }
    const bool use_0212 = jis0212;
    jis0212 = false;
    // Pointers count 94 per lead from A1; A4 A2 gives 3 * 94 + 1 = 283.
    if (!in(l, 0xA1, 0xFE) || !in(b, 0xA1, 0xFE)) return Trail::Fail;
    return put(
        sink, lookup(use_0212 ? tables::jis0212() : tables::jis0208(), (l - 0xA1) * 94 + b - 0xA1));
  });
}

void shift_jis(ByteView in_bytes, Sink& sink) {
  // ASCII and 80 pass through, A1..DF map to U+FF61..U+FF9F, and 81..9F or E0..FC start a pair.
  auto single = [](std::uint32_t b) {
    if (ascii(b) || b == 0x80) return b;
    if (in(b, 0xA1, 0xDF)) return 0xFF61 - 0xA1 + b;
    return in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC) ? kLead : kNone;
  };
  lead_trail(in_bytes, sink, single, [&](std::uint32_t l, std::uint32_t b) {
    if (!in(b, 0x40, 0x7E) && !in(b, 0x80, 0xFC)) return Trail::Fail;
    // Leads skip A0..DF, so leads from E0 subtract C1 to follow on from 9F, with 188 trails per
    // lead; E0 40 gives 31 * 188 = 5828.
    const std::uint32_t pointer =
        (l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + b - (b < 0x7F ? 0x40 : 0x41);
    // Pointers 8836 to 10715 map linearly onto U+E000..U+E757 without a table.
    if (in(pointer, 8836, 10715)) return put(sink, 0xE000 - 8836 + pointer);
    return put(sink, lookup(tables::jis0208(), pointer));
  });
}

// output_state is the mode the last escape set, and decoding returns to it after a bad escape.
// output is set right after an escape and cleared by any other byte, so two escapes in a row give
// an error.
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
        // The stream ending after a lead byte is one error; state goes back to LeadByte and i
        // steps back, so the end is met again and decoding returns.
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
        // An out-of-range trail or an unmapped pair gives one error and leaves state at LeadByte;
        // the trail is not read again.
        if (sink.error()) return;
        continue;
      case EscapeStart:
        if (!eof && (b == 0x24 || b == 0x28)) {
          lead = b;
          state = Escape;
          continue;
        }
        // An escape byte not followed by 24 or 28 is an error; that byte, or the end, is read
        // again in the mode the last escape set.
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
          // An escape that directly follows another, with no output between, is an error, but the
          // new mode still holds.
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

}  // namespace tarvok::codepage::detail
