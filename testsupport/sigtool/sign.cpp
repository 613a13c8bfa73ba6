// tarvok-sigtool sign FILE... --api URL --key KEY [--user-id N] [--cert ID] [--password P]
//     [--timestamp auto|none|server:ADDR|cloud:NAME] [--sha1 --sha256 --sha384 --sha512] [--append]
// Runs the sign pipeline against a service (tarvok-devservice for local checks) and prints one
// result per file as JSON, in completion order. Exits 1 when any file failed.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "net/http_client.hpp"
#include "runtime/fair_semaphore.hpp"
#include "service/api.hpp"
#include "service/user_info.hpp"
#include "sign/sign_queue.hpp"
#include "sigtool/commands.hpp"
#include "timestamp/state.hpp"

namespace tarvok::sigtool {
namespace {

constexpr const char* kUsage =
    "usage: tarvok-sigtool sign FILE... --api URL --key KEY [--user-id N] [--cert ID]\n"
    "       [--password P] [--timestamp auto|none|server:ADDR|cloud:NAME]\n"
    "       [--sha1] [--sha256] [--sha384] [--sha512] [--append]";

int usage() {
  return usage_error(kUsage);
}

// Only these four forms are accepted. The text after the prefix is passed on as it stands, so
// "server:" alone gives an empty address.
std::optional<TimestampMode> parse_mode(const std::string& text) {
  if (text == "auto") return TimestampMode::automatic();
  if (text == "none") return TimestampMode::disabled();
  // 7 and 6 are the lengths of "server:" and "cloud:", so "cloud:NAME" passes "NAME".
  if (text.starts_with("server:")) return TimestampMode::server(text.substr(7));
  if (text.starts_with("cloud:")) return TimestampMode::cloud(text.substr(6));
  return std::nullopt;
}

int sign_command(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  SignContext ctx;
  ctx.client_kind = "CLI";
  std::string api_url;
  std::string key;
  bool user_id_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the word after the option and moves i past it, so the loop never reads the value as a
    // file. An option in last place gets nullopt and so the usage error.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--sha1") {
      ctx.sha1 = true;
    } else if (a == "--sha256") {
      ctx.sha256 = true;
    } else if (a == "--sha384") {
      ctx.sha384 = true;
    } else if (a == "--sha512") {
      ctx.sha512 = true;
    } else if (a == "--append") {
      ctx.append = true;
    } else if (a == "--api" || a == "--key" || a == "--user-id" || a == "--cert" ||
               a == "--password" || a == "--timestamp") {
      auto v = value();
      if (!v) return usage();
      if (a == "--api") {
        api_url = *v;
      } else if (a == "--key") {
        key = *v;
      } else if (a == "--user-id") {
        ctx.account.id = std::stoll(*v);
        user_id_given = true;
      } else if (a == "--cert") {
        ctx.cert_id = std::stoi(*v);
      } else if (a == "--password") {
        ctx.password = *v;
      } else if (auto mode = parse_mode(*v)) {
        ctx.timestamp_mode = *mode;
      } else {
        return usage();
      }
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      files.push_back(a);
    }
  }
  if (files.empty() || api_url.empty() || key.empty()) return usage();
  // With no digest flag, the files are signed with SHA-256 only.
  if (!ctx.sha1 && !ctx.sha256 && !ctx.sha384 && !ctx.sha512) ctx.sha256 = true;
  log::set_max_level(log::Level::Off);

  auto http = std::make_shared<net::HttpClient>();
  auto api = std::make_shared<ApiContext>();
  while (api_url.ends_with('/')) api_url.pop_back();
  api->base_url = api_url;
  api->account_key = key;
  api->client = http;
  ctx.api = api;
  // The account record (its id and start date enter the sign request), as the window fetches it.
  auto user = fetch_user_info(*api);
  if (!user) {
    std::fprintf(stderr, "get-user: %s\n", user.error().text().c_str());
    return 1;
  }
  // The --user-id value is kept aside because the fetched record replaces the whole account. It is
  // written back only when the option was given; otherwise the service's id stands.
  const std::int64_t id = ctx.account.id;
  ctx.account = std::move(*user);
  if (user_id_given) ctx.account.id = id;
  std::vector<timestamp::ServerSpeed> servers;
  for (const auto& s : timestamp::builtin_timestamp_servers()) {
    servers.push_back({s.name, s.address, std::numeric_limits<double>::quiet_NaN(), 0});
  }
  ctx.timestamp_state = std::make_shared<timestamp::TimestampState>(
      std::move(servers), false, http, platform::SettingsFile::by_name({}));
  ctx.cert_cache = std::make_shared<CertCache>();

  // Five permits are shared by the whole queue run.
  rt::FairSemaphore permits(5);
  bool all_ok = true;
  // The callback clears all_ok on any failed result and prints one JSON line per file. The flush
  // makes each line visible as soon as that file finishes, not when the run ends.
  run_sign_queue(ctx, files, permits, [&](const SignResult& r) {
    all_ok = all_ok && r.ok;
    std::printf("%s\n", sign_result_json(r).dump().c_str());
    std::fflush(stdout);
  });
  return all_ok ? 0 : 1;
}

const Register reg("sign", kUsage, sign_command);

}  // namespace
}  // namespace tarvok::sigtool
