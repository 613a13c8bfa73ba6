#pragma once
#include <array>
#include <cstdint>

// Versions on either side of the reader's format gates, from the oldest to the newest it reads; the
// header-stream target picks one by its first byte, and its seeds are written for each.
namespace tarvok::fuzz {

struct FuzzInnoVersion {
  std::uint8_t a, b, c, d;
  bool unicode;
};

inline constexpr std::array<FuzzInnoVersion, 20> kInnoVersions{{
    {1, 2, 10, 0, false}, {1, 3, 21, 0, false}, {2, 0, 8, 0, false}, {3, 0, 5, 0, false},
    {4, 0, 3, 0, false},  {4, 0, 10, 0, false}, {4, 1, 6, 0, false}, {4, 2, 5, 0, false},
    {5, 0, 4, 0, false},  {5, 2, 3, 0, false},  {5, 3, 10, 0, true}, {5, 5, 7, 0, true},
    {5, 6, 1, 0, false},  {6, 0, 0, 0, true},   {6, 1, 0, 0, true},  {6, 3, 0, 0, true},
    {6, 4, 2, 0, true},   {6, 5, 0, 0, true},   {6, 7, 0, 0, true},  {7, 0, 0, 3, true},
}};

}  // namespace tarvok::fuzz
