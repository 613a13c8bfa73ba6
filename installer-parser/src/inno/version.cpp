/*
 * Formats a version for people, and lists the later releases to retry when several releases wrote
 * the same version text.
 */
#include "inno/version.hpp"

#include <fmt/format.h>

namespace tarvok::inno {

std::string InnoVersion::display() const {
  std::string out = fmt::format("{}.{}", major, minor);
  if (patch != 255) {
    out += fmt::format(".{}", patch);
    if (revision != 0 && revision != 255) out += fmt::format(".{}", revision);
  }
  if (bits16()) out += " 16-bit";
  if (isx()) out += " with ISX";
  if (unicode() && before(6, 3)) out += " (u)";
  return out;
}

std::vector<InnoVersion> version_candidates(const InnoVersion& parsed) {
  auto v = [&](unsigned a, unsigned b, unsigned c, unsigned d = 0) {
    InnoVersion out = InnoVersion::make(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                        static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d));
    // Each candidate keeps the parsed variant flags, so a Unicode 5.5.7 yields Unicode 5.5.8,
    // 5.5.9 and 5.6.0.
    out.variant |= parsed.variant;
    return out;
  };
  if (parsed.is(5, 5, 7) || parsed.is(5, 5, 7, 1)) return {v(5, 5, 8), v(5, 5, 9), v(5, 6, 0)};
  if (parsed.is(1, 3, 21)) return {v(1, 3, 22), v(1, 3, 23), v(1, 3, 24)};
  if (parsed.is(2, 0, 1)) return {v(2, 0, 2)};
  if (parsed.is(3, 0, 3)) return {v(3, 0, 4)};
  if (parsed.is(4, 2, 3)) return {v(4, 2, 4)};
  if (parsed.is(5, 3, 10)) return {v(5, 3, 10, 1)};
  if (parsed.is(5, 4, 2)) return {v(5, 4, 2, 1)};
  if (parsed.is(5, 5, 0)) return {v(5, 5, 0, 1)};
  return {};
}

}  // namespace tarvok::inno
