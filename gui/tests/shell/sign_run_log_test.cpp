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
  const Json answer = log.runs();
  for (const Json& run : answer["runs"]) ids.push_back(run["runId"].get<std::string>());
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
  const Json runs = log.runs()["runs"];
  EXPECT_TRUE(runs[0]["ended"].is_null());
  EXPECT_EQ(runs[1]["progress"].size(), 1u);

  // Runs are listed in the order they started, like the page's rows: a run that ends long after
  // it started is the oldest, and the first to go.
  log.ended({{"runId", "under-way"}, {"results", Json::array()}});
  EXPECT_EQ(run_ids(log), (std::vector<std::string>{"r3", "r4", "r5"}));
}

TEST(SignRunLog, CountsTheRowsOfTheRunsItLetsGoAsThePageEndedThem) {
  SignRunLog log;
  EXPECT_EQ(log.runs()["earlier"], Json({{"success", 0}, {"fail", 0}}));
  // One row per path; the last result of a path counts; a path without a result failed, and a
  // result for a file the run did not have makes no row.
  log.started("results", {"/a", "/b", "/c", "/a", "/d"});
  log.ended({{"runId", "results"},
             {"results",
              {{{"file", "/a"}, {"ok", true}},
               {{"file", "/b"}, {"ok", false}, {"error", "证书已吊销"}},
               {{"file", "/b"}, {"ok", true}},
               {{"file", "/d"}, {"ok", false}},
               {{"file", "/x"}, {"ok", true}}}}});
  log.started("one-error", {"/e", "/f"});
  log.ended({{"runId", "one-error"}, {"error", "没有可用的账户"}});
  log.started("under-way", files(300));
  EXPECT_EQ(log.runs()["earlier"], Json({{"success", 0}, {"fail", 0}}));

  // 501 newer files: both older runs leave, the one under way stays and is not counted.
  Json all_ok = Json::array();
  for (const std::string& file : files(501)) all_ok.push_back({{"file", file}, {"ok", true}});
  log.started("big", files(501));
  log.ended({{"runId", "big"}, {"results", all_ok}});
  EXPECT_EQ(run_ids(log), (std::vector<std::string>{"under-way", "big"}));
  EXPECT_EQ(log.runs()["earlier"], Json({{"success", 2}, {"fail", 4}}));

  // The header's total across a new start of the page: the kept runs' rows and the counted ones.
  log.ended({{"runId", "under-way"}, {"results", Json::array()}});
  log.started("last", files(10));
  log.ended({{"runId", "last"}, {"results", Json::array()}});
  EXPECT_EQ(run_ids(log), (std::vector<std::string>{"big", "last"}));
  EXPECT_EQ(log.runs()["earlier"], Json({{"success", 2}, {"fail", 304}}));
}

}  // namespace
}  // namespace tarvok::app
