// Drops made before the page takes them are held and given to it once it does, none lost.
#include "shell/drop_hold.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvok::shell {
namespace {

using Json = DropHold::Json;

Json at(int x) {
  return {{"x", x}, {"y", 0}};
}

// Every path the page received, in the order it received them.
struct Page {
  std::vector<std::string> paths;
  int drops = 0;
  void receive(const std::optional<Json>& payload) {
    if (!payload) return;
    ++drops;
    for (const Json& path : (*payload)["paths"]) paths.push_back(path.get<std::string>());
  }
};

TEST(DropHold, DropsBeforeThePageTakesThemReachItOnceInTheOrderMade) {
  DropHold hold;
  Page page;
  page.receive(hold.drop({"/a", "/b"}, at(1)));
  page.receive(hold.drop({"/c"}, at(2)));
  EXPECT_EQ(page.drops, 0);

  const std::optional<Json> held = hold.take();
  page.receive(held);
  EXPECT_EQ(page.paths, (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(page.drops, 1);
  EXPECT_EQ((*held)["position"], at(2));
  // Given once: a second take (a page that says so again) has nothing.
  EXPECT_FALSE(hold.take());

  page.receive(hold.drop({"/d"}, at(3)));
  EXPECT_EQ(page.paths.back(), "/d");
  EXPECT_EQ(page.drops, 2);
}

// A page that loads again (its web process ended) has no listener until it says so: a drop
// meanwhile waits for it, not for the page before it.
TEST(DropHold, APageLoadedAgainHoldsUntilItTakesDrops) {
  DropHold hold;
  Page page;
  page.receive(hold.take());
  EXPECT_EQ(page.drops, 0);
  page.receive(hold.drop({"/a"}, at(1)));
  hold.page_loading();
  page.receive(hold.drop({"/b"}, at(2)));
  EXPECT_EQ(page.paths, std::vector<std::string>{"/a"});
  page.receive(hold.take());
  EXPECT_EQ(page.paths, (std::vector<std::string>{"/a", "/b"}));
}

}  // namespace
}  // namespace tarvok::shell
