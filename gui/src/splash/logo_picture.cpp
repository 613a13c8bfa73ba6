/*
 * Draws the logo by supersampling shapes rather than reading stored pixels. Each output pixel
 * tests a 4 x 4 grid of points, scaled into the unit square, against a rounded square and a
 * two-stroke tick. The share of points inside the square becomes alpha, and the share on the tick
 * mixes green toward white, so any edge gives smooth outlines.
 */
#include "splash/logo_picture.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tarvok::splash {

namespace {

struct Point {
  float x, y;
};

// Projects p onto the line through a and b, with t clamped to [0, 1] so a point beyond either end
// measures to that endpoint.
float distance_to_segment(Point p, Point a, Point b) {
  const float dx = b.x - a.x, dy = b.y - a.y;
  const float t =
      std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
  const float ex = p.x - (a.x + t * dx), ey = p.y - (a.y + t * dy);
  return std::sqrt(ex * ex + ey * ey);
}

// Coordinates in the unit square.
bool inside_rounded_square(Point p) {
  constexpr float r = 0.22f;
  // Clamping to the inner square finds the nearest corner-circle centre; away from the corners dx
  // or dy is zero, so only the corners are rounded.
  const float cx = std::clamp(p.x, r, 1 - r), cy = std::clamp(p.y, r, 1 - r);
  const float dx = p.x - cx, dy = p.y - cy;
  return p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1 && dx * dx + dy * dy <= r * r;
}

bool on_tick(Point p) {
  constexpr Point a{0.27f, 0.52f}, b{0.44f, 0.69f}, c{0.74f, 0.34f};
  constexpr float half_width = 0.065f;
  return distance_to_segment(p, a, b) <= half_width || distance_to_segment(p, b, c) <= half_width;
}

}  // namespace

std::vector<std::uint8_t> logo_rgba(int edge) {
  if (edge <= 0) return {};
  constexpr int kSub = 4;  // 4 x 4 samples a pixel for smooth edges
  constexpr float kGreen[3] = {46, 148, 92};
  const auto n = static_cast<std::size_t>(edge);
  std::vector<std::uint8_t> out(n * n * 4);
  for (std::size_t y = 0; y < n; ++y) {
    for (std::size_t x = 0; x < n; ++x) {
      int covered = 0, white = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          // Sample at the centre of its sub-cell: with edge 64, x 0 and sx 0 this gives 0.125 /
          // 64.
          const Point p{(static_cast<float>(x) + (sx + 0.5f) / kSub) / static_cast<float>(edge),
                        (static_cast<float>(y) + (sy + 0.5f) / kSub) / static_cast<float>(edge)};
          if (!inside_rounded_square(p)) continue;
          ++covered;
          if (on_tick(p)) ++white;
        }
      }
      std::uint8_t* pixel = &out[(y * n + x) * 4];
      if (covered == 0) continue;  // fully transparent
      // Straight alpha: the colour is the mix over the covered samples only.
      const float w = static_cast<float>(white) / static_cast<float>(covered);
      for (int c = 0; c < 3; ++c) {
        pixel[c] = static_cast<std::uint8_t>(std::lround(kGreen[c] * (1 - w) + 255.0f * w));
      }
      // Coverage scales alpha: 8 of 16 samples gives 8 * 255 / 16 = 127.
      pixel[3] = static_cast<std::uint8_t>(covered * 255 / (kSub * kSub));
    }
  }
  return out;
}

}  // namespace tarvok::splash
