#pragma once

#include <cstdint>
#include <span>

namespace tarvok::ordinal_tables {

struct OrdinalRow {
  std::uint16_t ordinal;
  const char* name;  // in the library's own letter case
};

// Sorted by ordinal.
std::span<const OrdinalRow> oleaut32();
std::span<const OrdinalRow> ws2_32();

}  // namespace tarvok::ordinal_tables
