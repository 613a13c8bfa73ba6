// tarvok-sigtool prepare FILE [--alg sha1|sha256|sha384|sha512 ...]: prints the prepared record of
// a file as JSON, or the error text and a non-zero status.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "authenticode/prepare.hpp"
#include "base/encoding.hpp"
#include "sigtool/commands.hpp"

namespace tarvok::sigtool {
namespace {

constexpr const char* kUsage =
    "usage: tarvok-sigtool prepare FILE [--alg sha1|sha256|sha384|sha512 ...]";

// Arguments come in any order. Each "--alg NAME" adds one algorithm, and a repeated name is added
// again. The first word not starting with "--" is the path. A second path, any other "--" word, or
// "--alg" as the last word gives the usage error.
int prepare_command(const std::vector<std::string>& args) {
  std::string path;
  std::vector<DigestAlgorithm> ids;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--alg" && i + 1 < args.size()) {
      auto alg = algorithm_from_name(args[++i]);
      // An unknown name ends the command with status 2 before any file is opened.
      if (!alg) {
        std::fprintf(stderr, "unknown algorithm: %s\n", args[i].c_str());
        return 2;
      }
      ids.push_back(*alg);
    } else if (path.empty() && args[i].rfind("--", 0) != 0) {
      path = args[i];
    } else {
      return usage_error(kUsage);
    }
  }
  if (path.empty()) return usage_error(kUsage);
  // With no --alg, the record is prepared for SHA-256 alone.
  if (ids.empty()) ids.push_back(DigestAlgorithm::Sha256);

  auto prepared = lock_and_prepare_file(path, ids);
  if (!prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().text().c_str());
    return 1;
  }
  nlohmann::ordered_json out;
  out["kind"] = std::string(file_kind_text(prepared->kind));
  // The format is printed as its enum's integer value.
  out["format"] = static_cast<int>(prepared->format);
  out["size"] = prepared->size;
  out["scode"] = prepared->scode;
  out["scodeV2"] = prepared->scode_v2;
  out["scodeV3"] = prepared->scode_v3;
  out["digests"] = nlohmann::ordered_json::array();
  // Digests and templates are printed in the order the prepared record holds them, each named by
  // its algorithm.
  for (const auto& [id, digest] : prepared->digests) {
    out["digests"].push_back({{"alg", algorithm_name(id)}, {"hex", encoding::hex(digest)}});
  }
  out["templates"] = nlohmann::ordered_json::array();
  for (const auto& [id, text] : prepared->templates) {
    out["templates"].push_back({{"alg", algorithm_name(id)}, {"base64", text}});
  }
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}

const Register reg("prepare", kUsage, prepare_command);

}  // namespace
}  // namespace tarvok::sigtool
