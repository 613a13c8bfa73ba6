#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

// Searching the whole installer for tell-tale texts, ASCII letters compared without case.
namespace tarvok::lister {

// True when `marker` occurs anywhere in `bytes`; a marker longer than the bytes never occurs.
bool contains_marker_ignore_case(ByteView bytes, std::string_view marker);

// The same for several markers in one pass: found[i] answers for markers[i].
std::vector<bool> find_markers_ignore_case(ByteView bytes,
                                           std::span<const std::string_view> markers);

}  // namespace tarvok::lister
