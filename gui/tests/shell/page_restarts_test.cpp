#include "shell/page_restarts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvok::shell {
namespace {

using namespace std::chrono_literals;
using Action = PageRestarts::Action;

// A page's life as steps: "call" at a time, or "end" at a time with the action expected.
struct Step {
  char what;  // 'c' the page called, 'e' its web process ended
  int at_ms;
  Action expected = Action::ignore;
  bool back = false;  // for a call: the first since a reload
};

TEST(PageRestarts, ReloadsUnlessThePageEndsBeforeItIsBackOrSoonAfter) {
  const struct {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"a page that ended once is loaded again", {{'c', 0}, {'e', 60'000, Action::reload}}},
      {"the first page ending before its first call is loaded again", {{'e', 500, Action::reload}}},
      // The successor took 12 s to start and ended 1.2 s after it was back.
      {"ends soon after it is back",
       {{'e', 0, Action::reload},
        {'c', 12'000, Action::ignore, true},
        {'e', 13'200, Action::give_up}}},
      {"ends while the successor starts",
       {{'e', 0, Action::reload}, {'e', 3'000, Action::give_up}}},
      {"a slow successor that never came back",
       {{'e', 0, Action::reload}, {'e', 40'000, Action::give_up}}},
      {"ends long after it is back",
       {{'e', 0, Action::reload},
        {'c', 12'000, Action::ignore, true},
        {'c', 13'000},
        {'e', 22'500, Action::reload}}},
      {"the grace counts from the first call after the reload, not later ones",
       {{'e', 0, Action::reload},
        {'c', 1'000, Action::ignore, true},
        {'c', 10'500},
        {'e', 11'500, Action::reload}}},
      {"given up once, later ends change nothing",
       {{'e', 0, Action::reload},
        {'e', 1'000, Action::give_up},
        {'e', 2'000, Action::ignore},
        {'e', 60'000, Action::ignore}}},
  };
  for (const auto& c : cases) {
    PageRestarts restarts;
    const PageRestarts::Clock::time_point start{};
    for (const Step& step : c.steps) {
      const auto now = start + std::chrono::milliseconds(step.at_ms);
      if (step.what == 'c') {
        EXPECT_EQ(restarts.called(now), step.back) << c.name << " at " << step.at_ms << " ms";
      } else {
        EXPECT_EQ(restarts.ended(now), step.expected) << c.name << " at " << step.at_ms << " ms";
      }
    }
  }
}

}  // namespace
}  // namespace tarvok::shell
