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

// The same for the wait of a reloaded page: 'l' it begins to load, 'c' it called, 'e' its web
// process ended, 'o' the program looks whether it is overdue (`yes`: given up now).
struct WaitStep {
  char what;
  int at_ms;
  bool yes = false;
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

TEST(PageRestarts, GivesUpOnAReloadedPageThatDoesNotCallByTheDeadline) {
  // A deadline of 30 s (the one the program uses); the grace stays 10 s.
  const struct {
    std::string name;
    std::vector<WaitStep> steps;
  } cases[] = {
      {"loads and never calls",
       {{'e', 0}, {'l', 2'000}, {'o', 31'999}, {'o', 32'000, true}, {'o', 90'000}}},
      // Waiting for the writes that had begun is not the page's time.
      {"counts from the load, not from the end",
       {{'e', 0}, {'o', 40'000}, {'l', 45'000}, {'o', 74'999}, {'o', 75'000, true}}},
      {"calls just in time", {{'e', 0}, {'l', 0}, {'c', 29'999, true}, {'o', 60'000}}},
      {"the first page is never waited for", {{'l', 0}, {'o', 60'000}, {'c', 61'000}}},
      {"a page back, ended long after and loading again gets a new deadline",
       {{'e', 0},
        {'l', 0},
        {'c', 1'000, true},
        {'e', 100'000},
        {'l', 100'500},
        {'o', 130'499},
        {'o', 130'500, true}}},
      {"given up on at the deadline, its late call is no longer awaited",
       {{'e', 0}, {'l', 0}, {'o', 30'000, true}, {'c', 31'000}, {'o', 90'000}}},
  };
  for (const auto& c : cases) {
    PageRestarts restarts;
    ASSERT_EQ(restarts.deadline(), std::chrono::seconds(30));
    const PageRestarts::Clock::time_point start{};
    for (const WaitStep& step : c.steps) {
      const auto now = start + std::chrono::milliseconds(step.at_ms);
      const std::string where = c.name + " at " + std::to_string(step.at_ms) + " ms";
      switch (step.what) {
        case 'l':
          restarts.loading(now);
          break;
        case 'c':
          EXPECT_EQ(restarts.called(now), step.yes) << where;
          break;
        case 'e':
          EXPECT_NE(restarts.ended(now), Action::give_up) << where;
          break;
        default:
          EXPECT_EQ(restarts.overdue(now), step.yes) << where;
      }
    }
  }
}

TEST(PageRestarts, AfterTheDeadlineLaterEndsChangeNothing) {
  PageRestarts restarts;
  const PageRestarts::Clock::time_point start{};
  EXPECT_EQ(restarts.ended(start), Action::reload);
  restarts.loading(start);
  EXPECT_TRUE(restarts.overdue(start + restarts.deadline()));
  EXPECT_EQ(restarts.ended(start + std::chrono::minutes(5)), Action::ignore);
}

}  // namespace
}  // namespace tarvok::shell
