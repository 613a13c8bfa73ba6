#include "app/sign_run_log.hpp"

#include <set>
#include <unordered_map>
#include <utility>

namespace tarvok::app {

using Json = nlohmann::ordered_json;

SignRunLog::Run* SignRunLog::find(std::string_view run_id) {
  for (Run& run : runs_) {
    if (run.id == run_id) return &run;
  }
  return nullptr;
}

SignRunLog::Run* SignRunLog::find_named_in(const Json& payload) {
  const auto run_id = payload.find("runId");
  if (run_id == payload.end() || !run_id->is_string()) return nullptr;
  return find(run_id->get_ref<const std::string&>());
}

void SignRunLog::started(const std::string& run_id, std::vector<std::string> files) {
  std::lock_guard lock(mutex_);
  // The page makes each id once; a second run under one id would mix two runs' files.
  if (find(run_id) != nullptr) return;
  runs_.push_back(Run{run_id, std::move(files), {}, {}, Json(nullptr)});
}

void SignRunLog::progressed(const Json& payload) {
  const auto file = payload.find("file");
  if (file == payload.end() || !file->is_string()) return;
  std::lock_guard lock(mutex_);
  Run* run = find_named_in(payload);
  if (run == nullptr) return;
  const auto [at, first] =
      run->progress_of.try_emplace(file->get<std::string>(), run->progress.size());
  if (first) {
    run->progress.push_back(payload);
  } else {
    run->progress[at->second] = payload;
  }
}

void SignRunLog::ended(const Json& payload) {
  std::lock_guard lock(mutex_);
  Run* run = find_named_in(payload);
  if (run == nullptr) return;
  run->ended = payload;
  forget_old_runs();
}

void SignRunLog::forget_old_runs() {
  // The newest ended runs whose files fit the page's list stay, and so does the one that
  // crosses it: the page keeps the newest rows of that run.
  std::size_t files = 0;
  auto keep = runs_.rbegin();
  for (; keep != runs_.rend(); ++keep) {
    if (keep->ended.is_null()) continue;
    if (files >= kKeptFiles) break;
    files += keep->files.size();
  }
  if (keep == runs_.rend()) return;
  const auto last_gone = static_cast<std::size_t>(runs_.rend() - keep) - 1;
  std::vector<Run> kept;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (i > last_gone || runs_[i].ended.is_null()) {
      kept.push_back(std::move(runs_[i]));
    } else {
      count_gone(runs_[i]);
    }
  }
  runs_ = std::move(kept);
}

void SignRunLog::count_gone(const Run& run) {
  // As the page ends a run's rows: one row per path; the last result of a path counts, and a
  // path without a result, or a run that ended with one error, failed.
  std::unordered_map<std::string, bool> ok_of;
  const auto results = run.ended.find("results");
  if (results != run.ended.end() && results->is_array()) {
    for (const Json& result : *results) {
      const auto file = result.find("file");
      if (file == result.end() || !file->is_string()) continue;
      const auto ok = result.find("ok");
      ok_of[file->get<std::string>()] = ok != result.end() && ok->is_boolean() && ok->get<bool>();
    }
  }
  std::set<std::string_view> rows;
  for (const std::string& file : run.files) {
    if (!rows.insert(file).second) continue;
    const auto at = ok_of.find(file);
    ++(at != ok_of.end() && at->second ? gone_success_ : gone_fail_);
  }
}

Json SignRunLog::runs() const {
  std::lock_guard lock(mutex_);
  Json runs = Json::array();
  for (const Run& run : runs_) {
    runs.push_back({{"runId", run.id},
                    {"files", run.files},
                    {"progress", run.progress},
                    {"ended", run.ended}});
  }
  return {{"runs", std::move(runs)},
          {"earlier", {{"success", gone_success_}, {"fail", gone_fail_}}}};
}

}  // namespace tarvok::app
