#include "app/sign_run_log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvok::app {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> files(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(fmt::format("/f{}", i));
  return out;
}

std::vector<std::string> run_ids(const SignRunLog& log) {
  std::vector<std::string> ids;
  for (const Json& run : log.runs()) ids.push_back(run["runId"].get<std::string>());
  return ids;
}

TEST(SignRunLog, ForgetsEndedRunsPastThePagesListButNoRunUnderWay) {
  SignRunLog log;
  const std::size_t drop = 200;
  log.started("under-way", files(drop));
  for (int i = 0; i < 6; ++i) {
    const std::string id = fmt::format("r{}", i);
    log.started(id, files(drop));
    log.progressed({{"runId", id}, {"file", "/f0"}, {"stage", "done"}});
    log.ended({{"runId", id}, {"results", Json::array()}});
  }
  // 500 files are listed: the newest two runs and the one that crosses the bound stay.
  EXPECT_EQ(run_ids(log), (std::vector<std::string>{"under-way", "r3", "r4", "r5"}));
  const Json runs = log.runs();
  EXPECT_TRUE(runs[0]["ended"].is_null());
  EXPECT_EQ(runs[1]["progress"].size(), 1u);

  // Runs are listed in the order they started, like the page's rows: a run that ends long after
  // it started is the oldest, and the first to go.
  log.ended({{"runId", "under-way"}, {"results", Json::array()}});
  EXPECT_EQ(run_ids(log), (std::vector<std::string>{"r3", "r4", "r5"}));
}

}  // namespace
}  // namespace tarvok::app
