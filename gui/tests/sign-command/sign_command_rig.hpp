#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../account/account_rig.hpp"
#include "fake_signer.hpp"
#include "file_fixture.hpp"

namespace tarvok::test {

// The application signing against the fake service, which signs for real with the test PKI.
// Account A has a certificate for every Windows format and the sign password "pw". Every sign
// reply can be held back: the n-th sign request to arrive waits for gate(n) once holding is on.
struct SignCommandRig : AccountRig {
  test::TempDir dir;

  SignCommandRig() {
    service.with_account(kKeyA, [](FakeAccount& a) {
      a.certs_json = R"([{"id":1,"allowFormats":["win"]}])";
      a.sign_password = "pw";
    });
    sign_actions.set_sign_reply([this, sign = real_signing_reply()](
                                    const Json& request, std::int32_t id, FakeAccount& account) {
      Reply reply = sign(request, id, account);
      std::lock_guard lock(mutex_);
      if (hold_) reply.before_head = gate_locked(arrivals_);
      ++arrivals_;
      return reply;
    });
    load_config();
    // Speeds measured a moment ago: no run starts a probe of the public time-stamp servers.
    auto& ts = *app.state.timestamp_state;
    std::lock_guard lock(ts.speeds_mutex);
    for (auto& server : ts.speeds.servers) {
      server.ewma_ms = 100;
      server.updated_at = static_cast<std::uint64_t>(std::time(nullptr));
    }
  }
  // A failing test must not leave calls waiting for ever.
  ~SignCommandRig() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    release_all();
  }

  void hold_sign_replies() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  std::shared_ptr<Gate> gate(std::size_t n) {
    std::lock_guard lock(mutex_);
    return gate_locked(n);
  }
  void release_all() {
    for (std::size_t n = 0; n < 64; ++n) gate(n)->release();
  }
  std::size_t sign_requests() const { return service.requests_for("sign-v4").size(); }

  std::string fixture(const std::string& name, const std::string& as = "") {
    return dir.put(as.empty() ? name : as, test::fixture_file("files/" + name, TARVOK_FIXTURES_DIR))
        .string();
  }

  static Json args(const std::vector<std::string>& files, std::string run_id = "run-1") {
    return Json{{"files", files},
                {"option",
                 {{"sha1", false},
                  {"sha256", true},
                  {"sha384", false},
                  {"sha512", false},
                  {"append", false}}},
                {"password", "pw"},
                {"certId", 0},
                {"timestampMode", {{"mode", "none"}}},
                {"runId", std::move(run_id)}};
  }

  // The "sign-progress" payloads in the order the page received them.
  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const auto& e : app.shell.events()) {
      if (e.event == "sign-progress") out.push_back(e.payload);
    }
    return out;
  }
  // The stage texts one file reported, in order.
  std::vector<std::string> stages_of(const std::string& file) const {
    std::vector<std::string> out;
    for (const Json& p : progress()) {
      if (p["file"] == file) out.push_back(p["stage"].get<std::string>());
    }
    return out;
  }
  // The most files that were between their first report and their last at any moment.
  std::size_t most_at_once() const {
    std::size_t now = 0;
    std::size_t most = 0;
    std::map<std::string, bool> started;
    for (const Json& p : progress()) {
      const std::string file = p["file"];
      const std::string stage = p["stage"];
      if (!started[file]) {
        started[file] = true;
        most = std::max(most, ++now);
      }
      if (stage == "done" || stage == "failed") --now;
    }
    return most;
  }

 private:
  std::shared_ptr<Gate> gate_locked(std::size_t n) {
    auto& g = gates_[n];
    if (!g) g = std::make_shared<Gate>();
    return g;
  }

  mutable std::mutex mutex_;
  bool hold_ = false;
  std::size_t arrivals_ = 0;
  std::map<std::size_t, std::shared_ptr<Gate>> gates_;
};

// Lets held calls finish before the futures that wait for them are destroyed.
struct ReleaseOnExit {
  SignCommandRig& rig;
  ~ReleaseOnExit() { rig.release_all(); }
};

}  // namespace tarvok::test
