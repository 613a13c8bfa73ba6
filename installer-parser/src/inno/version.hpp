#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvok::inno {

// The setup data version. Gates compare major.minor.patch.revision only; the variant flags never
// take part in ordering or equality.
struct InnoVersion {
  static constexpr std::uint8_t kUnicode = 1;
  static constexpr std::uint8_t kIsx = 2;
  static constexpr std::uint8_t kBits16 = 4;

  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;
  std::uint8_t revision = 0;
  std::uint8_t variant = 0;

  // From 6.3.0 every installer is Unicode, so building such a version sets the flag by itself.
  static constexpr InnoVersion make(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                    std::uint8_t d = 0, std::uint8_t flags = 0) {
    InnoVersion v{a, b, c, d, flags};
    if (a > 6 || (a == 6 && b > 2)) v.variant |= kUnicode;
    return v;
  }

  constexpr std::uint32_t number() const {
    return (std::uint32_t{major} << 24) | (std::uint32_t{minor} << 16) |
           (std::uint32_t{patch} << 8) | revision;
  }
  static constexpr std::uint32_t number(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
  }
  // Gates: "from a.b.c.d" and "before a.b.c.d".
  constexpr bool from(unsigned a, unsigned b, unsigned c = 0, unsigned d = 0) const {
    return number() >= number(a, b, c, d);
  }
  constexpr bool before(unsigned a, unsigned b, unsigned c = 0, unsigned d = 0) const {
    return !from(a, b, c, d);
  }
  constexpr bool is(unsigned a, unsigned b, unsigned c, unsigned d = 0) const {
    return number() == number(a, b, c, d);
  }
  constexpr bool unicode() const { return (variant & kUnicode) != 0; }
  constexpr bool isx() const { return (variant & kIsx) != 0; }
  constexpr bool bits16() const { return (variant & kBits16) != 0; }

  friend constexpr bool operator==(const InnoVersion& a, const InnoVersion& b) {
    return a.number() == b.number();
  }
  friend constexpr std::strong_ordering operator<=>(const InnoVersion& a, const InnoVersion& b) {
    return a.number() <=> b.number();
  }

  // "5.5.7 (u)", "6.3.3", "5.3.10.1", "7.0".
  std::string display() const;
};

inline constexpr InnoVersion kMaxInnoVersion{7, 0, 255, 255, 0};

// The versions to try after the parsed one when several releases wrote the same version text.
std::vector<InnoVersion> version_candidates(const InnoVersion& parsed);

}  // namespace tarvok::inno
