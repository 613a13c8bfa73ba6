#pragma once

// What the page shows of each sign run: a page that starts again (its web process ended) takes the
// runs from here, since the answers and events of the runs went to the page that is gone. Runs
// under way are all kept; ended ones only while their files number no more than the page lists.
// The files of the runs let go are still counted, as the page's header counts them.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvok::app {

class SignRunLog {
 public:
  // The page lists this many finished files; older ended runs are forgotten.
  static constexpr std::size_t kKeptFiles = 500;

  // `files` as the page listed them.
  void started(const std::string& run_id, std::vector<std::string> files);
  // A "sign-progress" payload (its runId and file); the last one of each file stands.
  void progressed(const nlohmann::ordered_json& payload);
  // The run's "sign-run-ended" payload.
  void ended(const nlohmann::ordered_json& payload);

  // {runs, earlier}: every run kept, in the order it started ({runId, files, progress: [payload
  // of each file that reported], ended: the "sign-run-ended" payload, or null while it runs}),
  // and {success, fail}: the files of the ended runs let go, by the row the page showed.
  nlohmann::ordered_json runs() const;

 private:
  struct Run {
    std::string id;
    std::vector<std::string> files;
    // In the order the files first reported.
    std::vector<nlohmann::ordered_json> progress;
    std::map<std::string, std::size_t> progress_of;
    nlohmann::ordered_json ended;
  };
  // Under the lock.
  Run* find(std::string_view run_id);
  Run* find_named_in(const nlohmann::ordered_json& payload);
  void forget_old_runs();
  void count_gone(const Run& run);

  mutable std::mutex mutex_;
  std::vector<Run> runs_;
  std::size_t gone_success_ = 0;
  std::size_t gone_fail_ = 0;
};

}  // namespace tarvok::app
