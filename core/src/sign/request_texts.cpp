/*
 * Builds the texts sent with a sign request: the chosen digest algorithms, a preference summary
 * joined from digest, time-stamp and append parts, and the user and machine names read from the
 * environment.
 */
#include "sign/request_texts.hpp"

#include <cstdlib>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "timestamp/servers.hpp"

namespace tarvok::sign {
namespace {

std::string digest_part(const std::vector<DigestAlgorithm>& algs) {
  // Choosing nothing, or SHA-256 alone, adds no digest part. Later names lose their first three
  // characters, so with names like sha384, SHA-1 plus SHA-384 reads sha1_384.
  if (algs.empty() || (algs.size() == 1 && algs[0] == DigestAlgorithm::Sha256)) return {};
  std::string out(algorithm_name(algs[0]));
  for (std::size_t i = 1; i < algs.size(); ++i) {
    out += '_';
    out += algorithm_name(algs[i]).substr(3);
  }
  return out;
}

std::string server_part(const std::string& address) {
  for (const auto& server : timestamp::builtin_timestamp_servers()) {
    // A built-in server matches only on its whole address, compared untrimmed. Any other address
    // is trimmed, stripped of a scheme in any case and of trailing slashes, then lowered.
    if (text::iequals_ascii(address, server.address)) return "TS_" + text::ascii_lower(server.name);
  }
  std::string_view rest = text::trim(address);
  if (text::istarts_with_ascii(rest, "https://")) {
    rest.remove_prefix(8);
  } else if (text::istarts_with_ascii(rest, "http://")) {
    rest.remove_prefix(7);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return "TS_" + text::ascii_lower(rest);
}

std::string timestamp_part(const TimestampMode& mode) {
  switch (mode.kind) {
    case TimestampMode::Kind::Auto:
      return {};
    case TimestampMode::Kind::Disabled:
      return "TS_no";
    case TimestampMode::Kind::Server:
      return server_part(mode.value);
    case TimestampMode::Kind::Cloud:
      // A cloud value of auto, in any case, gives TS_cloud; any other value is lowered and
      // appended.
      if (text::iequals_ascii(mode.value, "auto")) return "TS_cloud";
      return "TS_cloud_" + text::ascii_lower(mode.value);
  }
  return {};
}

}  // namespace

std::vector<DigestAlgorithm> requested_algorithms(const RequestedDigests& d) {
  std::vector<DigestAlgorithm> out;
  if (d.sha1) out.push_back(DigestAlgorithm::Sha1);
  if (d.sha256) out.push_back(DigestAlgorithm::Sha256);
  if (d.sha384) out.push_back(DigestAlgorithm::Sha384);
  if (d.sha512) out.push_back(DigestAlgorithm::Sha512);
  return out;
}

std::string preference_text(const RequestedDigests& digests, const TimestampMode& mode,
                            bool append) {
  std::vector<std::string> parts;
  // Empty parts are dropped and the rest joined with a middle dot between spaces, so SHA-256 alone
  // with Auto and no append gives "-".
  for (std::string part : {digest_part(requested_algorithms(digests)), timestamp_part(mode),
                           std::string(append ? "Append" : "")}) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  if (parts.empty()) return "-";
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += " \u00b7 " + parts[i];
  return out;
}

std::string environment_text(const EnvLookup& env) {
  auto first = [&](const char* a, const char* b) {
    if (auto v = env(a)) return *v;
    if (auto v = env(b)) return *v;
    return std::string("unknown");
  };
  // Each name prefers the Windows variable, then the POSIX one, then unknown.
  return first("USERNAME", "USER") + " on " + first("COMPUTERNAME", "HOSTNAME") + " Windows";
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  // A value that is not valid UTF-8 counts as unset, so environment_text falls back for it.
  if (utf8::first_invalid(as_bytes(value))) return std::nullopt;
  return value;
}

}  // namespace tarvok::sign
