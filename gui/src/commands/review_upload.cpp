/*
 * Tells a review file's kind from a few magic bytes and its PE head, derives its fingerprints,
 * uploads it, and backs the upload_review command. upload_review opens the file once, reads it
 * through a PeReader for kind and fingerprints, lets it go, then uploads it by path and takes the
 * link from the service's reply.
 */
#include "commands/review_upload.hpp"

#include <algorithm>
#include <utility>

#include "app/dispatcher.hpp"
#include "authenticode/fingerprint.hpp"
#include "base/byte_reader.hpp"
#include "base/bytes.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "commands/account.hpp"
#include "commands/path_expansion.hpp"
#include "commands/registration.hpp"
#include "formats/file_kind.hpp"
#include "formats/pe.hpp"
#include "platform/locked_file.hpp"
#include "service/upload.hpp"

namespace tarvok::app {
namespace {

using Json = nlohmann::ordered_json;

// The first read covers 64 KiB, or the whole file when it is shorter.
constexpr std::uint64_t kHead = 64 * 1024;
// PE headers further in are not read by the image walkers either.
constexpr std::uint64_t kMaxHead = 16 * 1024 * 1024;

bool starts_with(ByteView bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// The leading bytes the kind test looks at: enough to reach the PE signature when there is one.
Result<Bytes> kind_head(PeSource& file) {
  const std::uint64_t size = file.length();
  std::uint64_t want = std::min(size, kHead);
  TRY_ASSIGN(ByteView head, file.read(0, want));
  if (head.size() >= pe::kDosHeaderSize && starts_with(head, "MZ")) {
    // An unreadable e_lfanew reads as 0; the head grows to its offset plus pe::kOptionalHeader
    // only when that lies past the first read and within both the file and 16 MiB, so e = 100000
    // in a 1 MiB file widens the read to reach it.
    const std::uint64_t e = ByteReader(head).u32le(pe::kDosLfanew).value_or(0);
    const std::uint64_t reach = e + pe::kOptionalHeader;
    if (reach > want && reach <= std::min(size, kMaxHead)) want = reach;
  }
  // Read again from offset 0 even when want did not grow.
  TRY_ASSIGN(head, file.read(0, want));
  return Bytes(head.begin(), head.end());
}

}  // namespace

Json upload_review_result_json(const UploadReviewResult& r) {
  Json j = Json::object();
  j["fileLink"] = r.file_link;
  j["fileName"] = r.file_name;
  j["fileSize"] = r.file_size;
  j["fileFormat"] = r.file_format;
  j["scode"] = r.scode;
  j["scodeV2"] = r.scode_v2;
  j["scodeV3"] = r.scode_v3;
  return j;
}

Result<std::string> review_file_kind(PeSource& file) {
  const std::uint64_t size = file.length();
  // Over 3 bytes, so the four magic bytes exist.
  if (size > 3) {
    TRY_ASSIGN(const ByteView magic, file.read(0, 4));
    if (starts_with(magic, "xar!")) return std::string("pkg");
  }
  if (size >= 512) {
    // A UDIF disk image ends in a 512-byte trailer whose first four bytes are "koly".
    TRY_ASSIGN(const ByteView trailer, file.read(size - 512, 4));
    if (starts_with(trailer, "koly")) return std::string("dmg");
  }
  TRY_ASSIGN(const Bytes head, kind_head(file));
  return std::string(file_kind_text(detect_file_kind(head)));
}

ReviewFingerprints review_fingerprints(std::string_view kind, PeSource& file) {
  // Package and installer kinds get the kind itself as the first two codes and no icon code.
  if (kind == "msi" || kind == "cab" || kind == "cat" || kind == "pkg" || kind == "dmg") {
    return {std::string(kind), std::string(kind), ""};
  }
  ReviewFingerprints out;
  // Each part stands alone: an unreadable import table or section list leaves its codes empty
  // instead of failing.
  if (auto imports = read_pe_imports(file)) {
    out.scode = fingerprint::feature_code_v1(*imports);
    out.scode_v2 = fingerprint::feature_code_v2(*imports);
  }
  if (auto sections = parse_pe_sections(file)) {
    if (auto icon = fingerprint::icon_code(file, *sections)) out.scode_v3 = std::move(*icon);
  }
  return out;
}

std::string file_link_from_reply(std::string_view reply) {
  const Json parsed = Json::parse(reply, nullptr, false);
  if (parsed.is_array() && !parsed.empty() &&
      std::all_of(parsed.begin(), parsed.end(), [](const Json& v) { return v.is_string(); })) {
    // ["u1","u2"] gives u1; an empty array, or one holding a non-string, falls through to the text
    // path.
    return parsed.front().get<std::string>();
  }
  // Blanks go first, then quotes at either end, so a reply of "u1" in quotes gives u1.
  std::string_view link = text::trim(reply);
  while (!link.empty() && link.front() == '"') link.remove_prefix(1);
  while (!link.empty() && link.back() == '"') link.remove_suffix(1);
  return std::string(link);
}

Result<UploadReviewResult> upload_review(const ApiContext& api, const std::string& path) {
  UploadReviewResult out;
  {
    // The handle ends with this block, before the upload streams the file by its path.
    TRY_ASSIGN(const SharedFile opened, open_shared_file(path));
    TRY_ASSIGN(const std::uint64_t size, opened.size());
    PeReader file(size, [&opened](std::uint64_t offset, std::span<std::uint8_t> buffer) {
      return opened.read_at(offset, buffer);
    });
    TRY_ASSIGN(out.file_format, review_file_kind(file));
    ReviewFingerprints codes = review_fingerprints(out.file_format, file);
    out.scode = std::move(codes.scode);
    out.scode_v2 = std::move(codes.scode_v2);
    out.scode_v3 = std::move(codes.scode_v3);
    out.file_size = static_cast<std::int64_t>(size);
  }
  // A path without a last component gives an empty name.
  out.file_name = utf8::decode_lossy(as_bytes(last_path_component(path).value_or("")));
  TRY_ASSIGN(const std::string reply, upload_file_to_service(api, path, "review", std::nullopt));
  out.file_link = file_link_from_reply(reply);
  return out;
}

namespace {

Result<Json> upload_review_command(CommandContext& c) {
  TRY_ASSIGN(const std::string path, c.args.text("filePath"));
  // Only the context is taken from the slot: a long upload neither holds up nor follows a
  // switch of account.
  const std::shared_ptr<const ApiContext> api = *c.state.api_context.read();
  // An empty slot fails with the same text as with_account, before any reading or upload.
  if (!api) return fail(std::string(kNoAccountText));
  TRY_ASSIGN(const UploadReviewResult result, upload_review(*api, path));
  return upload_review_result_json(result);
}

}  // namespace

void register_review_upload_command(Dispatcher& dispatcher) {
  dispatcher.add("upload_review", upload_review_command);
}

}  // namespace tarvok::app
