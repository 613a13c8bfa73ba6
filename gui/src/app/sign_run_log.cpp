#include "app/sign_run_log.hpp"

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
  if (Run* run = find_named_in(payload)) run->ended = payload;
}

Json SignRunLog::runs() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const Run& run : runs_) {
    out.push_back({{"runId", run.id},
                   {"files", run.files},
                   {"progress", run.progress},
                   {"ended", run.ended}});
  }
  return out;
}

}  // namespace tarvok::app
