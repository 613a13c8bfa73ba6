/*
 * Reads user-software and software-review records from the service's JSON and writes them back as
 * ordered JSON for the front end. Reading goes through json::read_record with one field descriptor
 * per key. The review's innerFiles field accepts null, an array, or a string that holds a JSON
 * array. Each entry is reduced to one path string, either a plain string or an object's path or
 * extractPath member.
 */
#include "service/software.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarvok {
namespace {

// Of a repeated key the last one counts, as for the value as a whole.
const json::Value* last_member(const json::Value& object, std::string_view key) {
  // Every member is scanned instead of stopping at the first match, so {"path":"a","path":"b"}
  // yields "b".
  const json::Value* found = nullptr;
  for (const auto& [name, member] : object.members()) {
    if (name == key) found = &member;
  }
  return found;
}

Result<std::string> inner_file_path(const json::Value& entry) {
  using Kind = json::Value::Kind;
  if (entry.kind() == Kind::String) return entry.as_string();
  if (entry.kind() == Kind::Object) {
    // extractPath is consulted only when no path key exists at all, so a non-string path fails
    // even if extractPath is a string.
    const json::Value* path = last_member(entry, "path");
    if (!path) path = last_member(entry, "extractPath");
    if (path && path->kind() == Kind::String) return path->as_string();
    return fail("innerFiles 条目缺少 path");
  }
  // Numbers, booleans, arrays and null are refused, and the message quotes the entry's compact
  // JSON.
  return fail(fmt::format("innerFiles 条目格式不正确：{}", json::compact(entry.to_json())));
}

}  // namespace

Status normalize_inner_files(std::span<const json::Value> entries, std::vector<std::string>& out) {
  // The list is cleared first, so a failure part-way leaves only the paths read before the bad
  // entry.
  out.clear();
  for (const auto& entry : entries) {
    TRY_ASSIGN(std::string path, inner_file_path(entry));
    out.push_back(std::move(path));
  }
  return {};
}

Status read_inner_files(const json::Value* value, std::vector<std::string>& out) {
  using Kind = json::Value::Kind;
  out.clear();
  // A missing key and a JSON null both give an empty list.
  if (!value || value->is_null()) return {};
  if (value->kind() == Kind::Array) return normalize_inner_files(value->items(), out);
  if (value->kind() == Kind::String) {
    // A blank string also gives an empty list; otherwise the text must parse as an array, so
    // ["a.dll", {"path": "b"}] yields a.dll and b.
    if (text::trim(value->as_string()).empty()) return {};
    TRY_ASSIGN(const json::Value list, json::parse(value->as_string()));
    // A parsed object or other non-array becomes a type error that names the array it expected.
    if (list.kind() != Kind::Array) return tl::unexpected(json::type_error("an array", list));
    return normalize_inner_files(list.items(), out);
  }
  return fail(fmt::format("innerFiles 格式不正确：{}", json::compact(value->to_json())));
}

Status read_value(const json::Value& value, UserSoft& out) {
  // Only id uses json::defaulted; each descriptor binds one JSON key to its member, and
  // json::read_record applies them to the object.
  const json::Field fields[] = {
      json::defaulted("id", out.id),
      json::nullable("userId", out.user_id),
      json::nullable("parentId", out.parent_id),
      json::nullable("status", out.status),
      json::optional("createAt", out.create_at),
      json::nullable("fileSize", out.file_size),
      json::nullable("fileName", out.file_name),
      json::optional("vtResult", out.vt_result),
      json::nullable("signCount", out.sign_count),
      json::optional("lastSignTime", out.last_sign_time),
      json::nullable("fileFormat", out.file_format),
      json::nullable("freeUpload", out.free_upload),
      json::nullable("userNote", out.user_note),
  };
  return json::read_record(value, fields);
}

Status read_value(const json::Value& value, UserSoftReview& out) {
  // innerFiles has no stock descriptor, so its lambda receives the member pointer, null when the
  // key is missing, and hands it to read_inner_files.
  const json::Field fields[] = {
      json::nullable("id", out.id),
      json::nullable("userId", out.user_id),
      json::nullable("status", out.status),
      json::optional("createdAt", out.created_at),
      json::nullable("description", out.description),
      json::nullable("website", out.website),
      json::nullable("targetId", out.target_id),
      json::nullable("parentId", out.parent_id),
      json::nullable("fileName", out.file_name),
      json::nullable("fileSize", out.file_size),
      json::nullable("fileLink", out.file_link),
      json::nullable("fileFormat", out.file_format),
      json::nullable("scode", out.scode),
      json::nullable("scodeV2", out.scode_v2),
      json::nullable("scodeV3", out.scode_v3),
      json::nullable("reviewType", out.review_type),
      json::nullable("fileDetection", out.file_detection),
      {"innerFiles", [&out](const json::Value* v) { return read_inner_files(v, out.inner_files); }},
      json::optional("rejectReason", out.reject_reason),
  };
  return json::read_record(value, fields);
}

// Writes back the same keys it reads; createAt, vtResult and lastSignTime go through
// json::or_null, and the rest are written as they are held.
nlohmann::ordered_json user_soft_json(const UserSoft& soft) {
  return {{"id", soft.id},
          {"userId", soft.user_id},
          {"parentId", soft.parent_id},
          {"status", soft.status},
          {"createAt", json::or_null(soft.create_at)},
          {"fileSize", soft.file_size},
          {"fileName", soft.file_name},
          {"vtResult", json::or_null(soft.vt_result)},
          {"signCount", soft.sign_count},
          {"lastSignTime", json::or_null(soft.last_sign_time)},
          {"fileFormat", soft.file_format},
          {"freeUpload", soft.free_upload},
          {"userNote", soft.user_note}};
}

// innerFiles is written as the normalized path list, so a string or object form that was read
// comes back as a plain array of strings.
nlohmann::ordered_json user_soft_review_json(const UserSoftReview& review) {
  return {{"id", review.id},
          {"userId", review.user_id},
          {"status", review.status},
          {"createdAt", json::or_null(review.created_at)},
          {"description", review.description},
          {"website", review.website},
          {"targetId", review.target_id},
          {"parentId", review.parent_id},
          {"fileName", review.file_name},
          {"fileSize", review.file_size},
          {"fileLink", review.file_link},
          {"fileFormat", review.file_format},
          {"scode", review.scode},
          {"scodeV2", review.scode_v2},
          {"scodeV3", review.scode_v3},
          {"reviewType", review.review_type},
          {"fileDetection", review.file_detection},
          {"innerFiles", review.inner_files},
          {"rejectReason", json::or_null(review.reject_reason)}};
}

}  // namespace tarvok
