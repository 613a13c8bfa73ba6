#pragma once

// The account's software entries and reviews as the service keeps them. Replies are read
// tolerantly: missing keys and most nulls take the field's default, unknown keys are skipped,
// a value of the wrong type fails the whole reply.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_read.hpp"

namespace tarvok {

struct UserSoft {
  std::int32_t id = 0;  // a null id fails the reply
  std::int32_t user_id = 0;
  std::int32_t parent_id = 0;
  std::string status;
  std::optional<std::string> create_at;
  std::int64_t file_size = 0;
  std::string file_name;
  std::optional<std::int32_t> vt_result;
  std::int32_t sign_count = 0;
  std::optional<std::string> last_sign_time;
  std::string file_format;
  bool free_upload = false;
  std::string user_note;

  bool operator==(const UserSoft&) const = default;
};

struct UserSoftReview {
  std::int32_t id = 0;
  std::int32_t user_id = 0;
  std::string status;
  std::optional<std::string> created_at;
  std::string description;
  std::string website;
  std::int32_t target_id = 0;
  std::int32_t parent_id = 0;
  std::string file_name;
  std::int64_t file_size = 0;
  std::string file_link;
  std::string file_format;
  std::string scode;
  std::string scode_v2;
  std::string scode_v3;
  std::string review_type;
  std::string file_detection;
  std::vector<std::string> inner_files;
  std::optional<std::string> reject_reason;

  bool operator==(const UserSoftReview&) const = default;
};

Status read_value(const json::Value& value, UserSoft& out);
Status read_value(const json::Value& value, UserSoftReview& out);

// Every member in declaration order, absent optionals as null.
nlohmann::ordered_json user_soft_json(const UserSoft& soft);
nlohmann::ordered_json user_soft_review_json(const UserSoftReview& review);

// A review's inner files in any form the service stores them: missing or null, an array, or a
// string holding the JSON text of an array (blank: none).
Status read_inner_files(const json::Value* value, std::vector<std::string>& out);
// Array entries: a path string, or an object naming it under "path" or "extractPath".
Status normalize_inner_files(std::span<const json::Value> entries, std::vector<std::string>& out);

}  // namespace tarvok
