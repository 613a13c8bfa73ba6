#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvok::splash {

// The logo as stored: square, 4 bytes a pixel (R, G, B, A, straight alpha), rows from the top.
inline constexpr int kLogoSourceEdge = 160;
inline constexpr int kLogoEdge = 96;
inline constexpr int kSplashWidth = 420;
inline constexpr int kSplashHeight = 260;
inline constexpr int kCornerRadius = 12;
inline constexpr std::array<std::uint8_t, 3> kBackground{237, 247, 240};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct SplashGeometry {
  Rect window;
  int logo_edge = 0;
  int corner_radius = 0;
};

// round(value), half away from zero, saturated to the int range; NaN gives 0.
int saturating_round(float value);

// Window rectangle, logo edge and corner radius for a display scale. Without a work area the
// splash is placed as if the work area were exactly its own size at (0, 0). The logo never
// exceeds the window, so a tiny work area cannot ask for a huge picture.
SplashGeometry splash_geometry(float scale, std::optional<Rect> work_area);

// Bilinear resampling of the stored logo to edge x edge, blended over the background colour.
// Each output pixel is 4 bytes: blue, green, red, 255 (the layout of a 32-bit RGB surface on a
// little-endian machine). A source of the wrong size or an edge <= 0 gives an empty result.
std::vector<std::uint8_t> render_logo(std::span<const std::uint8_t> rgba, int edge);

}  // namespace tarvok::splash
