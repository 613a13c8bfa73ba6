/*
 * Version-gated helpers for writing the records of the synthetic header streams. A Gate is a
 * predicate over SynthVersion, built with from, before, both, either and isx_from, and a Flag
 * pairs a flag name with the gate that says whether a version has that flag. flag_set packs only
 * the flags a version has, in list order, and sets the bits named in the chosen set; zero_flags
 * writes an all-clear set of a given size. Counts decides how many records of each table a version
 * can carry, and Records appends every record it writes to its public Writer w.
 */
#pragma once

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "inno_synth/synth.hpp"
#include "inno_synth/writer.hpp"

// The record writers of the synthetic header streams, shared by the setup header writer
// (synth_header.cpp) and the table writers (synth_records.cpp).
namespace tarvok::test::inno_synth::detail {

using Gate = std::function<bool(const SynthVersion&)>;
struct Flag {
  const char* name;
  Gate present;
};

inline Gate always() {
  return [](const SynthVersion&) { return true; };
}
inline Gate from(unsigned a, unsigned b, unsigned c = 0, unsigned d = 0) {
  return [=](const SynthVersion& v) { return v.ge(a, b, c, d); };
}
inline Gate before(unsigned a, unsigned b, unsigned c = 0, unsigned d = 0) {
  return [=](const SynthVersion& v) { return v.lt(a, b, c, d); };
}
inline Gate both(Gate x, Gate y) {
  return [=](const SynthVersion& v) { return x(v) && y(v); };
}
inline Gate either(Gate x, Gate y) {
  return [=](const SynthVersion& v) { return x(v) || y(v); };
}
inline Gate isx_from(unsigned a, unsigned b, unsigned c = 0, unsigned d = 0) {
  return [=](const SynthVersion& v) { return v.isx && v.ge(a, b, c, d); };
}

// One bit per present flag, least significant first; `min_bytes` pads the set (0: the general
// rule, one more byte after exactly three).
inline void flag_set(Writer& w, const SynthVersion& v, const std::vector<Flag>& flags,
                     const std::set<std::string>& set, std::size_t min_bytes = 0) {
  // `n` counts present flags only, and a new byte starts every eight: 16 present flags give 2
  // bytes, 17 to 24 give 3 bytes, padded to 4 when min_bytes is 0. A nonzero min_bytes skips that
  // rule and only pads upward.
  Bytes bits;
  std::size_t n = 0;
  for (const auto& f : flags) {
    if (!f.present(v)) continue;
    if (n % 8 == 0) bits.push_back(0);
    if (set.count(f.name)) bits.back() |= static_cast<std::uint8_t>(1u << (n % 8));
    ++n;
  }
  if (min_bytes == 0 && bits.size() == 3) bits.push_back(0);
  while (bits.size() < min_bytes) bits.push_back(0);
  w.raw(bits);
}

// The all-clear set under flag_set's default rule: 20 or 24 flags give 4 bytes, 16 give 2.
inline void zero_flags(Writer& w, std::size_t count) {
  std::size_t bytes = (count + 7) / 8;
  if (bytes == 3) bytes = 4;
  w.zeros(bytes);
}

// The tables a version has: a table without a count field in the header is empty.
struct Counts {
  std::size_t languages, messages, permissions, types, components, tasks, issig_keys;

  // Before 4.0 at most one language is kept, none before 2.0.1; a 3.0.0 setup with two languages
  // counts 1.
  explicit Counts(const SynthSetup& s) {
    const SynthVersion& v = s.version;
    languages = v.ge(4, 0) ? s.languages.size()
                           : std::min<std::size_t>(s.languages.size(), v.ge(2, 0, 1) ? 1 : 0);
    messages = v.ge(4, 2, 1) ? s.messages.size() : 0;
    permissions = v.ge(4, 1) ? s.permissions : 0;
    types = v.ge(2, 0) || v.isx ? s.types : 0;
    components = v.ge(2, 0) || v.isx ? s.components : 0;
    tasks = v.ge(2, 0) || (v.isx && v.ge(1, 3, 17)) ? s.tasks : 0;
    issig_keys = v.ge(6, 5) ? s.issig_keys : 0;
  }
};

class Records {
 public:
  explicit Records(const SynthSetup& s) : s_(s), v_(s.version), counts_(s) {}

  // Narrow versions take the UTF-8 bytes as they are; wide ones decode 1 to 3 byte sequences into
  // one 16-bit little-endian unit. For "é" (C3 A9): 0xC3 & 0x1F = 0x03, then (0x03 << 6) | 0x29 =
  // 0xE9, giving E9 00. The input must be complete sequences.
  Bytes text_bytes(const std::string& utf8) const {
    if (!v_.wide()) return to_bytes(utf8);
    // UTF-8 to UTF-16LE, enough for the texts of the tests (BMP).
    Bytes out;
    for (std::size_t i = 0; i < utf8.size();) {
      unsigned char c = static_cast<unsigned char>(utf8[i]);
      std::uint32_t cp = c;
      int extra = c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
      if (extra) cp = c & (extra == 2 ? 0x0F : 0x1F);
      for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
      i += 1 + extra;
      out.push_back(static_cast<std::uint8_t>(cp));
      out.push_back(static_cast<std::uint8_t>(cp >> 8));
    }
    return out;
  }
  void text(const std::string& t) { w.counted(text_bytes(t)); }
  // Writes `n` zero 32-bit words where texts go.
  void texts(int n) {
    for (int i = 0; i < n; ++i) w.u32(0);
  }
  void when(bool present, const std::function<void()>& write) {
    if (present) write();
  }
  // One zero word per condition text the version has: 6 for a plain 5.5.0, 2 for 2.0.0.
  void conditions() {
    texts((v_.ge(2, 0) || (v_.isx && v_.ge(1, 3, 8))) +
          (v_.ge(2, 0) || (v_.isx && v_.ge(1, 3, 17))) + v_.ge(4, 0, 1) +
          (v_.ge(4, 0) || (v_.isx && v_.ge(1, 3, 24))) + 2 * v_.ge(4, 1));
  }
  // 20 zero bytes from 1.3.19, where each version carries a build field too, and 8 bytes before
  // it.
  void windows_range() {
    const std::size_t one = (v_.ge(1, 3, 19) ? 2 : 0) + 2;  // (build,) minor, major
    w.zeros(2 * (2 * one + (v_.ge(1, 3, 19) ? 2 : 0)));
  }
  bool check_gate() const { return v_.ge(4, 0) || (v_.isx && v_.ge(1, 3, 24)); }

  void setup_header();
  void language(const SynthLanguage& l);
  void wizard();
  void type();
  void component();
  void task();
  void directory();
  void icon();
  void ini();
  void registry();
  void remove();
  void run();
  void file(const SynthFile& f);
  void data(const SynthData& d);

  Writer w;

 private:
  // References: the SynthSetup must outlive the Records built from it.
  const SynthSetup& s_;
  const SynthVersion& v_;
  Counts counts_;
};

}  // namespace tarvok::test::inno_synth::detail
