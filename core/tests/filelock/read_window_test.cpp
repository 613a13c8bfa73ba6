#include "platform/read_window.hpp"

#include <gtest/gtest.h>

namespace tarvok {
namespace {

Bytes numbered(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// A view stays good while the window serves other reads from the same buffer, and goes stale
// when the window reads other bytes into it. Checked builds stop the program at the first use
// of a stale view, whatever the bytes in the buffer happen to be.
TEST(ReadWindowDeathTest, AViewUsedAfterTheWindowMovedOnStopsTheProgram) {
  const Bytes data = numbered(200);
  ViewSource source(data);
  ReadWindow window(source, 16);
  auto first = window.view(0, 8);
  ASSERT_TRUE(first);
  auto cached = window.exact(8, 8);  // the same buffer: the first view stays good
  ASSERT_TRUE(cached);
  EXPECT_EQ((*first)[7], 7);
  EXPECT_EQ(cached->subspan(2)[0], 10);
  const WindowView tail = first->subspan(4);
  const WindowView own(ByteView(data).first(4));  // bytes of no window never go stale

  auto moved = window.view(100, 8);
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)[0], 100);
  EXPECT_EQ(own[3], 3);
  if (!TARVOK_WINDOW_VIEW_CHECKS) GTEST_SKIP() << "views are checked in Debug and sanitizer builds";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* message = "ReadWindow: a view was used after its window read other bytes";
  EXPECT_DEATH((void)(*first)[0], message);
  EXPECT_DEATH((void)ByteView(tail).size(), message);
  EXPECT_DEATH((void)cached->data(), message);
}

}  // namespace
}  // namespace tarvok
