/*
 * Searches bytes for several ASCII markers at once, ignoring case. Markers of two or more bytes
 * share one vector pass: 16 start positions at a time, their first two bytes are folded with 0x20
 * and compared against each marker's folded first two bytes, and only hits are compared exactly.
 * Markers shorter than two bytes are scanned directly. The pass stops early once every marker has
 * been found.
 */
#include "lister/markers.hpp"

#include <cstdint>
#include <cstring>

namespace tarvok::lister {
namespace {

// Only A–Z are folded, and every other byte must match exactly. This keeps the exact check
// narrower than the filter's 0x20 fold.
constexpr std::uint8_t lower(std::uint8_t c) {
  return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + ('a' - 'A')) : c;
}

bool matches_at(ByteView bytes, std::size_t at, std::string_view marker) {
  // Needs at <= bytes.size(), since otherwise the subtraction wraps. The callers keep at below
  // size.
  if (marker.size() > bytes.size() - at) return false;
  for (std::size_t k = 0; k < marker.size(); ++k) {
    if (lower(bytes[at + k]) != lower(static_cast<std::uint8_t>(marker[k]))) return false;
  }
  return true;
}

using Lanes = std::uint8_t __attribute__((vector_size(16)));
using LaneMask = std::int8_t __attribute__((vector_size(16)));
constexpr std::size_t kLanes = sizeof(Lanes);

Lanes load(const std::uint8_t* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool any_lane(LaneMask v) {
  std::uint64_t halves[2];
  std::memcpy(halves, &v, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// Setting bit 0x20 folds ASCII capitals onto small letters (and some other bytes onto each
// other), so comparing folded pairs of leading bytes finds a superset of the start positions;
// each candidate is then compared exactly.
struct Filter {
  Lanes first;
  Lanes second;
};

Filter filter_of(std::string_view marker) {
  Filter f{};
  // Adding a scalar to the zeroed vector spreads it to all 16 lanes.
  f.first += static_cast<std::uint8_t>(static_cast<std::uint8_t>(marker[0]) | 0x20);
  f.second += static_cast<std::uint8_t>(static_cast<std::uint8_t>(marker[1]) | 0x20);
  return f;
}

}  // namespace

bool contains_marker_ignore_case(ByteView bytes, std::string_view marker) {
  const std::string_view one[] = {marker};
  // One marker through the same search, answering for index 0.
  return find_markers_ignore_case(bytes, one)[0];
}

std::vector<bool> find_markers_ignore_case(ByteView bytes,
                                           std::span<const std::string_view> markers) {
  std::vector<bool> found(markers.size(), false);
  std::vector<std::size_t> pending;
  std::vector<Filter> filters;
  for (std::size_t m = 0; m < markers.size(); ++m) {
    if (markers[m].size() > bytes.size()) continue;
    // An empty marker matches at position 0, so it is always found, even in empty bytes.
    if (markers[m].size() < 2) {
      for (std::size_t at = 0; at + markers[m].size() <= bytes.size() && !found[m]; ++at)
        found[m] = matches_at(bytes, at, markers[m]);
      continue;
    }
    pending.push_back(m);
    filters.push_back(filter_of(markers[m]));
  }
  if (pending.empty()) return found;

  auto check = [&](std::size_t at) {
    for (std::size_t p = 0; p < pending.size(); ++p) {
      const std::size_t m = pending[p];
      if (!found[m] && matches_at(bytes, at, markers[m])) found[m] = true;
    }
  };
  auto all_found = [&] {
    for (const std::size_t m : pending)
      if (!found[m]) return false;
    return true;
  };

  const std::uint8_t* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t at = 0;
  auto hits = [&](std::size_t block) {
    // Reads bytes block..block+16, so it needs block + 17 <= size. The loop conditions below keep
    // that.
    const Lanes first = load(data + block) | 0x20;
    const Lanes second = load(data + block + 1) | 0x20;
    LaneMask hit{};
    // Each true lane comparison is all ones, so hit is nonzero where any marker's first two bytes
    // fit.
    for (const Filter& f : filters) hit |= (first == f.first) & (second == f.second);
    return hit;
  };
  auto check_block = [&](std::size_t block, LaneMask hit) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      if (hit[lane] != 0) check(block + lane);
    }
  };
  // Two blocks of 16 start positions at a time while the byte after them is inside the bytes.
  for (; at + 2 * kLanes + 1 <= size; at += 2 * kLanes) {
    const LaneMask low = hits(at);
    const LaneMask high = hits(at + kLanes);
    if (!any_lane(low | high)) continue;
    check_block(at, low);
    check_block(at + kLanes, high);
    if (all_found()) return found;
  }
  for (; at + kLanes + 1 <= size; at += kLanes) check_block(at, hits(at));
  // The last byte is never checked: a marker of two or more bytes cannot start there.
  for (; at + 1 < size; ++at) check(at);
  return found;
}

}  // namespace tarvok::lister
