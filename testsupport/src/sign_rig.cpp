/*
 * Wires a signing test rig to fake services. The constructor registers one account on the fake
 * signing service and points an ApiContext at it. It also builds timestamp state around a single
 * fake time-stamping server, sharing one HTTP client with the API context. context() hands out
 * SignContexts whose progress callback stores stage events under a mutex, and stages() reads those
 * events back for one path.
 */
#include "sign_rig.hpp"

#include "fake_signer.hpp"

namespace tarvok::test {

SignRig::SignRig(std::string certs_json) : actions(service) {
  FakeAccount account;
  account.key = kKey;
  account.user_id = kUserId;
  account.certs_json = std::move(certs_json);
  account.sign_password = kPassword;
  service.add_account(account);
  // Every sign request to the fake service is answered with a real signing reply.
  actions.set_sign_reply(real_signing_reply());

  http = std::make_shared<net::HttpClient>();
  auto context = std::make_shared<ApiContext>();
  context->base_url = service.url();
  context->account_key = kKey;
  context->client = http;
  api = context;

  // Measured recently, so no background probe is due.
  std::vector<timestamp::ServerSpeed> servers = {{"Fake", tsa.url(), 5.0, 4'000'000'000}};
  // The settings file lives in the rig's own directory, and the built-in server list names the
  // same fake authority.
  timestamps = std::make_shared<timestamp::TimestampState>(
      servers, false, http, platform::SettingsFile::by_name(dir.path() / "config.json"),
      rt::Runtime::real(), std::vector<timestamp::BuiltinServer>{{"Fake", tsa.url()}});
}

SignContext SignRig::context(TimestampMode mode, bool append) {
  SignContext ctx;
  ctx.timestamp_mode = std::move(mode);
  ctx.account.id = kUserId;
  ctx.account.key = kKey;
  ctx.password = kPassword;
  ctx.api = api;
  ctx.timestamp_state = timestamps;
  ctx.cert_cache = std::make_shared<CertCache>();
  // The callback captures this, so the rig must outlive every context it hands out.
  ctx.progress = [this](const std::string& path, const SignStageEvent& e) { record(path, e); };
  ctx.sha256 = true;
  ctx.append = append;
  return ctx;
}

std::string SignRig::copy_fixture(const std::string& name, const std::string& as) {
  // An empty as keeps the fixture's own name for the copy.
  return dir.put(as.empty() ? name : as, test::fixture_file("files/" + name, TARVOK_FIXTURES_DIR))
      .string();
}

std::vector<std::string> SignRig::stages(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // The stage texts are returned in recording order, filtered by exact path match.
  for (const auto& [p, e] : events_) {
    if (p == path) out.emplace_back(sign_stage_text(e.stage));
  }
  return out;
}

void SignRig::record(const std::string& path, const SignStageEvent& event) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(path, event);
}

}  // namespace tarvok::test
