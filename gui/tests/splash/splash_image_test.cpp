/*
 * Tests splash window geometry and logo rendering. splash_geometry turns a display scale and an
 * optional work area into a window rectangle, a logo edge and a corner radius. saturating_round is
 * tested beside it as a float-to-int rounding. render_logo resamples a square RGBA source to a
 * requested edge over a background colour; the tests build sources with source() and read the
 * output back with rgb_at.
 */
#include "splash/splash_image.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "splash/logo_picture.hpp"

namespace tarvok::splash {

// gtest finds this PrintTo through Rect's namespace and uses it to print rectangles when a
// geometry expectation fails.
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.x << ", " << r.y << ") " << r.width << " x " << r.height;
}

namespace {

TEST(SplashGeometry, ScalesAndWorkAreas) {
  struct Case {
    const char* name;
    float scale;
    std::optional<Rect> work_area;
    Rect window;
    int logo;
    int radius;
  };
  const Rect screen{0, 0, 1280, 800};
  // The window is 420 x 260 times the scale, centred with truncating halves: on 1280 x 800 at
  // scale 1 it sits at ((1280-420)/2, (800-260)/2) = (430, 270), and on the offset monitor at
  // (1280+302, 30+239). The logo is 96 and the radius 12 times the scale. A smaller work area cuts
  // the window, and the tiny one cuts the logo to its 90-pixel height. A NaN scale gives an empty
  // window at the centre.
  const Case cases[] = {
      {"scale 1 centred", 1.0f, screen, {430, 270, 420, 260}, 96, 12},
      {"scale 2", 2.0f, Rect{0, 0, 1920, 1080}, {540, 280, 840, 520}, 192, 24},
      {"144 dpi", 1.5f, screen, {325, 205, 630, 390}, 144, 18},
      {"second monitor, offset work area",
       1.0f,
       Rect{1280, 30, 1024, 738},
       {1582, 269, 420, 260},
       96,
       12},
      {"work area smaller than the splash",
       1.0f,
       Rect{10, 20, 300, 200},
       {10, 20, 300, 200},
       96,
       12},
      {"logo clamped to a tiny work area", 2.0f, Rect{0, 0, 150, 90}, {0, 0, 150, 90}, 90, 24},
      {"odd remainder truncates", 1.0f, Rect{0, 0, 421, 261}, {0, 0, 420, 260}, 96, 12},
      {"no work area", 1.0f, std::nullopt, {0, 0, 420, 260}, 96, 12},
      {"no work area, scale 1.25", 1.25f, std::nullopt, {0, 0, 525, 325}, 120, 15},
      {"NaN scale", std::numeric_limits<float>::quiet_NaN(), screen, {640, 400, 0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SplashGeometry g = splash_geometry(c.scale, c.work_area);
    EXPECT_EQ(g.window, c.window);
    EXPECT_EQ(g.logo_edge, c.logo);
    EXPECT_EQ(g.corner_radius, c.radius);
  }
}

// Ties round away from zero, NaN becomes 0, and values beyond int range, infinity included, clamp
// to the int limits.
TEST(SplashGeometry, RoundingSaturatesAndRoundsHalfAway) {
  EXPECT_EQ(saturating_round(2.5f), 3);
  EXPECT_EQ(saturating_round(-2.5f), -3);
  EXPECT_EQ(saturating_round(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(saturating_round(1e20f), std::numeric_limits<int>::max());
  EXPECT_EQ(saturating_round(-1e20f), std::numeric_limits<int>::min());
  EXPECT_EQ(saturating_round(std::numeric_limits<float>::infinity()),
            std::numeric_limits<int>::max());
}

// A source logo whose pixels come from a function of (x, y).
template <typename F>
std::vector<std::uint8_t> source(F pixel) {
  // Four bytes per pixel in row-major order: pixel (x, y) starts at byte (x +
  // kLogoSourceEdge*y)*4.
  std::vector<std::uint8_t> rgba(kLogoSourceEdge * kLogoSourceEdge * 4);
  for (int y = 0; y < kLogoSourceEdge; ++y) {
    for (int x = 0; x < kLogoSourceEdge; ++x) {
      const std::array<std::uint8_t, 4> p = pixel(x, y);
      std::copy(p.begin(), p.end(), rgba.begin() + (x + kLogoSourceEdge * y) * 4);
    }
  }
  return rgba;
}

// Output pixel as R, G, B (the output is stored B, G, R, 255).
std::array<int, 3> rgb_at(const std::vector<std::uint8_t>& out, int edge, int x, int y) {
  // Same row-major layout at the output edge; every output pixel must be fully opaque.
  const std::size_t at = (static_cast<std::size_t>(y) * edge + x) * 4;
  EXPECT_EQ(out[at + 3], 255);
  return {out[at + 2], out[at + 1], out[at]};
}

TEST(SplashLogo, TransparentShowsBackgroundOpaqueShowsItsColour) {
  const auto logo = source([](int x, int) -> std::array<std::uint8_t, 4> {
    // Columns left of 80 are fully transparent with a colour that must not show; the rest are
    // opaque.
    return x < 80 ? std::array<std::uint8_t, 4>{10, 20, 30, 0}
                  : std::array<std::uint8_t, 4>{200, 100, 50, 255};
  });
  for (const int edge : {96, 160, 192}) {
    SCOPED_TRACE(edge);
    const auto out = render_logo(logo, edge);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(edge * edge * 4));
    // The transparent corner gives 237, 247, 240 instead of the source's 10, 20, 30, and the
    // opaque corner keeps its colour at every edge size.
    EXPECT_EQ(rgb_at(out, edge, 0, 0), (std::array<int, 3>{237, 247, 240}));
    EXPECT_EQ(rgb_at(out, edge, edge - 1, edge - 1), (std::array<int, 3>{200, 100, 50}));
  }
}

TEST(SplashLogo, HalfAlphaBlendsAndRounds) {
  // a = 128/255: 237 * 127/255 + 0 * 128/255 = 118.03 -> 118; 247 -> 123.02 -> 123; 240 -> 119.5 ->
  // 120
  const auto logo = source([](int, int) { return std::array<std::uint8_t, 4>{0, 0, 0, 128}; });
  const auto out = render_logo(logo, 96);
  EXPECT_EQ(rgb_at(out, 96, 40, 40), (std::array<int, 3>{118, 123, 120}));
}

// At half size pixel 7 maps to u = 7.5*2 - 0.5 = 14.5, averaging columns 14 and 15 to 100. At
// double size, pixel 319 maps to u = 319.5/2 - 0.5 = 159.25, so both x0 and the clamped x1 are
// column 159, which is 200.
TEST(SplashLogo, DownscaleAveragesAndUpscaleKeepsTheUnclampedEdgeFraction) {
  // Columns alternate 0 and 200 in red, opaque.
  const auto stripes = source([](int x, int) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x % 2 ? 200 : 0), 0, 0, 255};
  });
  // Half size: every output pixel sits between two columns.
  EXPECT_EQ(rgb_at(render_logo(stripes, 80), 80, 7, 3)[0], 100);
  // Same size: identity.
  EXPECT_EQ(rgb_at(render_logo(stripes, 160), 160, 5, 5)[0], 200);
  // At the same size each output pixel lands on its own column, so even column 6 keeps 0.
  EXPECT_EQ(rgb_at(render_logo(stripes, 160), 160, 6, 5)[0], 0);
  // Double size, left edge: u = -0.25, floor -1, so x0 = 0, x1 = 1 with weight 0.75 on x1.
  EXPECT_EQ(rgb_at(render_logo(stripes, 320), 320, 0, 10)[0], 150);
  // Right edge: x1 is clamped to the last column.
  EXPECT_EQ(rgb_at(render_logo(stripes, 320), 320, 319, 10)[0], 200);
}

TEST(SplashLogo, RefusesBadInput) {
  // A 100-byte buffer is not a full square source, and edges of zero or below are refused; each
  // case returns an empty vector.
  EXPECT_TRUE(render_logo(std::vector<std::uint8_t>(100), 96).empty());
  EXPECT_TRUE(render_logo(logo_rgba(kLogoSourceEdge), 0).empty());
  EXPECT_TRUE(render_logo(logo_rgba(kLogoSourceEdge), -3).empty());
}

TEST(SplashLogo, DrawnLogoHasTransparentCornersAndOpaqueCentre) {
  // 102400 bytes is 160 x 160 x 4, so kLogoSourceEdge is 160 here.
  const auto logo = logo_rgba(kLogoSourceEdge);
  ASSERT_EQ(logo.size(), 102400u);
  EXPECT_EQ(logo[3], 0);                          // top-left corner
  // Alpha byte of pixel (80, 20).
  EXPECT_EQ(logo[(80 + 160 * 20) * 4 + 3], 255);  // inside the square
  const auto out = render_logo(logo, 96);
  // The drawn logo's transparent corner shows the same background as the synthetic source did.
  EXPECT_EQ(rgb_at(out, 96, 0, 0), (std::array<int, 3>{237, 247, 240}));
}

}  // namespace
}  // namespace tarvok::splash
