#pragma once

#include <cstdint>
#include <vector>

namespace tarvok::splash {

// The product logo drawn at edge x edge pixels: R, G, B, A with straight alpha, rows from the top.
// A green rounded square with a white tick; the corners are transparent with smooth edges.
// Drawn from shapes rather than stored, so one picture serves the splash, the tray and the icon.
std::vector<std::uint8_t> logo_rgba(int edge);

}  // namespace tarvok::splash
