#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authenticode/verify_report.hpp"
#include "platform/file_identity.hpp"
#include "runtime/background_tasks.hpp"
#include "runtime/once_cache.hpp"
#include "runtime/runtime.hpp"
#include "service/models.hpp"
#include "service/user_info.hpp"
#include "sign/entry_gate.hpp"
#include "sign/progress.hpp"
#include "timestamp/mode.hpp"

namespace tarvok {

struct ApiContext;
namespace timestamp {
struct TimestampState;
}

using CertCache = rt::OnceCache<std::vector<Cert>>;

// The input of one sign run, shared by all its files; only the certificate cache changes.
struct SignContext {
  TimestampMode timestamp_mode;
  UserInfo account;
  // "GUI" for the desktop front end, "CLI" for command-line wording of refusals.
  std::string client_kind = "GUI";
  std::string password;
  std::shared_ptr<const ApiContext> api;
  std::shared_ptr<timestamp::TimestampState> timestamp_state;
  // Fetched by the first file that needs it; a failure lets the next file try again.
  std::shared_ptr<CertCache> cert_cache;
  SignProgressCallback progress;  // empty: no reports
  std::int32_t cert_id = 0;       // 0: choose by file format
  bool sha1 = false;
  bool sha256 = false;
  bool sha384 = false;
  bool sha512 = false;
  bool append = false;
  // Where the background probe of the time-stamp servers runs.
  std::shared_ptr<rt::BackgroundTasks> background;
  // Clocks of the timings.
  rt::Runtime runtime = rt::Runtime::real();
  // Closed when the program is ending: files that have not started by then are left out, and a
  // file whose write has not begun is dropped unchanged. None: nothing ends the run early.
  std::shared_ptr<EntryGate> writes;
  // The file each path led to when the user chose it; a path leading elsewhere when it is opened
  // is refused. Paths not in it (or none at all) are opened as they are.
  std::shared_ptr<const std::map<std::string, platform::FileIdentity>> chosen_files;
};

// A signed file's outcome.
struct SignOutcome {
  std::optional<std::int32_t> record_id;
  std::optional<std::string> not_upload_reason;
  VerifyReport verification;
  SignTimings timings;
  std::optional<platform::FileState> signed_as;
};

void report_sign_progress(const SignContext& ctx, const std::string& path,
                          const SignStageEvent& event);
void report_stage(const SignContext& ctx, const std::string& path, SignStage stage);

// Whole milliseconds since the instant, saturating.
std::uint64_t elapsed_ms(const rt::Runtime& runtime, rt::SteadyTime since);

}  // namespace tarvok
