/*
 * Computes splash window geometry from a display scale and resamples the stored logo for it.
 * Float-to-int conversions saturate, so a huge or NaN scale cannot overflow an int. The logo is
 * bilinearly resampled and flattened onto the background colour, giving opaque pixels in blue,
 * green, red, 255 order.
 */
#include "splash/splash_image.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace tarvok::splash {

// Converting an out-of-range float to int is undefined, so limits are checked first;
// float(INT_MAX) rounds up to 2^31, which the >= test catches.
int saturating_round(float value) {
  if (std::isnan(value)) return 0;
  const float rounded = std::round(value);
  if (rounded >= static_cast<float>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (rounded <= static_cast<float>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(rounded);
}

namespace {

// Truncation makes the default area no larger than the rounded window. At scale 1.0025 a height of
// 260.65 gives an area of 260 and a window of 261, and the min below keeps 260.
int saturating_trunc(float value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<float>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (value <= static_cast<float>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(value);
}

}  // namespace

SplashGeometry splash_geometry(float scale, std::optional<Rect> work_area) {
  const Rect area = work_area.value_or(
      Rect{0, 0, saturating_trunc(kSplashWidth * scale), saturating_trunc(kSplashHeight * scale)});
  SplashGeometry geometry;
  // A work area smaller than the splash shrinks the window to it; a negative area size passes
  // through here, which is why the logo edge clamps width and height at 0.
  const int width = std::min(saturating_round(kSplashWidth * scale), area.width);
  const int height = std::min(saturating_round(kSplashHeight * scale), area.height);
  // 64-bit sums: a work area near the int limits must not overflow.
  const auto centre = [](int origin, int span, int size) {
    // An area at x 0 that is 1920 wide, holding a 630-wide window, gives 0 + 1290 / 2 = 645; a
    // window wider than the area gives a negative offset.
    return static_cast<int>(origin + (static_cast<std::int64_t>(span) - size) / 2);
  };
  geometry.window =
      Rect{centre(area.x, area.width, width), centre(area.y, area.height, height), width, height};
  geometry.logo_edge = std::max(
      0, std::min({saturating_round(kLogoEdge * scale), std::max(width, 0), std::max(height, 0)}));
  geometry.corner_radius = std::max(0, saturating_round(kCornerRadius * scale));
  return geometry;
}

std::vector<std::uint8_t> render_logo(std::span<const std::uint8_t> rgba, int edge) {
  constexpr std::size_t source_edge = kLogoSourceEdge;
  if (edge <= 0 || rgba.size() != source_edge * source_edge * 4) return {};
  const auto n = static_cast<std::size_t>(edge);
  std::vector<std::uint8_t> out(n * n * 4);
  const float k = static_cast<float>(kLogoSourceEdge) / static_cast<float>(edge);

  struct Axis {
    std::size_t i0, i1;
    float f;
  };
  const auto axis = [&](std::size_t index) {
    // Maps the output pixel centre into source pixel-centre coordinates. With edge 96, k is about
    // 1.667, so i 0 gives u 0.333, i0 0, i1 1 and f 0.333.
    const float u = (static_cast<float>(index) + 0.5f) * k - 0.5f;
    const float base = std::floor(u);
    // Near the first pixel u is negative, so i0 is pinned to 0; i1 stops at the last source pixel.
    const std::size_t i0 = base < 0.0f ? 0 : static_cast<std::size_t>(base);
    return Axis{i0, std::min(i0 + 1, source_edge - 1), std::clamp(u - base, 0.0f, 1.0f)};
  };
  const auto at = [&](std::size_t x, std::size_t y, std::size_t c) {
    return static_cast<float>(rgba[(x + source_edge * y) * 4 + c]);
  };

  for (std::size_t j = 0; j < n; ++j) {
    const Axis v = axis(j);
    for (std::size_t i = 0; i < n; ++i) {
      const Axis u = axis(i);
      const auto sample = [&](std::size_t c) {
        return (1 - v.f) * (1 - u.f) * at(u.i0, v.i0, c) + (1 - v.f) * u.f * at(u.i1, v.i0, c) +
               v.f * (1 - u.f) * at(u.i0, v.i1, c) + v.f * u.f * at(u.i1, v.i1, c);
      };
      // Alpha and colour are interpolated separately in straight form, then the colour is mixed
      // over kBackground by the interpolated alpha.
      const float a = sample(3) / 255.0f;
      std::uint8_t blended[3];
      for (std::size_t c = 0; c < 3; ++c) {
        const float value = (1 - a) * static_cast<float>(kBackground[c]) + a * sample(c);
        blended[c] = static_cast<std::uint8_t>(
            std::clamp(std::round(std::clamp(value, 0.0f, 255.0f)), 0.0f, 255.0f));
      }
      std::uint8_t* pixel = &out[(j * n + i) * 4];
      // The channels are written reversed, so the output is blue, green, red.
      pixel[0] = blended[2];
      pixel[1] = blended[1];
      pixel[2] = blended[0];
      pixel[3] = 255;
    }
  }
  return out;
}

}  // namespace tarvok::splash
