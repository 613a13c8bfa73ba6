#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"

// Just enough of a PE image to find what is appended after its sections.
namespace tarvok::nsis {

struct PeSection {
  std::uint32_t raw_offset = 0;
  std::uint32_t raw_size = 0;
};

struct PeImage {
  std::optional<std::uint16_t> optional_magic;  // absent when the image has no optional header
  std::vector<PeSection> sections;
};

// Failures are worded by this reader; the caller puts them under its own context.
Result<PeImage> read_pe_image(ByteView file);

}  // namespace tarvok::nsis
