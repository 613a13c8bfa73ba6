#pragma once

// A file chosen for review: its kind, its three fingerprints and its upload to the service, as
// the review wizard hands them on to the review it submits.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "formats/pe_image.hpp"
#include "service/api.hpp"

namespace tarvok::app {

struct UploadReviewResult {
  std::string file_link;
  std::string file_name;
  std::int64_t file_size = 0;
  std::string file_format;
  std::string scode;
  std::string scode_v2;
  std::string scode_v3;
};

nlohmann::ordered_json upload_review_result_json(const UploadReviewResult& result);

struct ReviewFingerprints {
  std::string scode;
  std::string scode_v2;
  std::string scode_v3;
  bool operator==(const ReviewFingerprints&) const = default;
};

// "pkg", "dmg", or the kind the signing side tells from the head: "exe", "dll", "msi", "cab",
// "cat", "unknown". Reads the head, and the 4 bytes 512 before the end, never the whole file.
Result<std::string> review_file_kind(PeSource& file);

// The kind's fixed values for packages and installers; for anything else the import codes and
// the icon code, each empty when its part of the image cannot be read.
ReviewFingerprints review_fingerprints(std::string_view kind, PeSource& file);

// The link in the service's reply: the first string of a JSON array of strings, else the text
// trimmed of blanks and then of double quotes.
std::string file_link_from_reply(std::string_view reply);

// Tells the kind and fingerprints of the file as it is now, then uploads it for review. The
// file is read through a small window and streamed to the service, so a large one is never held
// in memory.
Result<UploadReviewResult> upload_review(const ApiContext& api, const std::string& path);

}  // namespace tarvok::app
