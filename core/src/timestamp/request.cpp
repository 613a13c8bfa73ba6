/*
 * Builds the SHA-256 TimeStampReq sent for a signature, pulls the token out of the DER reply, and
 * checks the token's nonce against the request that asked for it. build_timestamp_request draws
 * eight random bytes, turns them into a minimal positive INTEGER through nonce_content, and
 * returns the encoded request. parse_timestamp_reply takes the status and the token from the reply
 * body. check_reply_nonce parses the token and the request again to compare their nonces. Both
 * public checks wrap any failure with the server's address as the outermost context.
 */
#include "timestamp/request.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "formats/der.hpp"
#include "formats/timestamp_token.hpp"

namespace tarvok::timestamp {

namespace {

constexpr std::string_view kSha256Oid = "2.16.840.1.101.3.4.2.1";
constexpr std::uint8_t kTagBoolean = 0x01;
// Not a valid status value, so a reply whose status INTEGER is absent or has no content is
// rejected like a refusal.
constexpr std::uint8_t kStatusMissing = 255;

Result<Bytes> read_token(const der::DerNode& root) {
  if (root.tag != der::kTagSequence) {
    return fail(fmt::format("TimeStampResp 不是 SEQUENCE（tag={:#04x}）", root.tag));
  }
  const der::DerNode* status_info = root.child(0);
  if (status_info == nullptr) return fail("TimeStampResp 缺少 PKIStatusInfo");
  std::uint8_t status = kStatusMissing;
  if (const der::DerNode* s = status_info->child(0); s != nullptr && !s->content().empty()) {
    // Only the last content byte is kept, and statuses 0 and 1 are the ones accepted below.
    status = s->content().back();
  }
  if (status != 0 && status != 1) {
    return fail(fmt::format("时间戳服务器拒绝（PKIStatus={}）", status));
  }
  const der::DerNode* token = root.child(1);
  if (token == nullptr) return fail("TimeStampResp 里没有 TimeStampToken");
  return der::encode_der_node(*token);
}

// The nonce of a TimeStampReq: the INTEGER after the version and the imprint.
const der::DerNode* request_nonce(const der::DerNode& request) {
  for (std::size_t i = 2; i < request.children.size(); ++i) {
    if (request.children[i].tag == der::kTagInteger) return &request.children[i];
  }
  return nullptr;
}

Status check_nonce(ByteView token, ByteView request) {
  TRY_CONTEXT(const der::DerNode sent, der::parse_der(request), "解析 TimeStampReq");
  const der::DerNode* expected = request_nonce(sent);
  // A request without a nonce has nothing to compare, so any token passes.
  if (expected == nullptr) return {};
  TRY_CONTEXT(const der::DerNode parsed, der::parse_der(token), "解析 TimeStampToken");
  TRY_ASSIGN(const der::DerNode tst_info, read_tst_info(parsed));
  const der::DerNode* echoed = tst_info_nonce(tst_info);
  if (echoed == nullptr) return fail("TSTInfo 缺少请求的 nonce");
  // The content bytes must match exactly, so the same number written with a different leading-zero
  // form would not match.
  if (!std::ranges::equal(echoed->content(), expected->content())) {
    return fail("TSTInfo 的 nonce 与请求不一致");
  }
  return {};
}

}  // namespace

Status check_reply_nonce(std::string_view address, ByteView token, ByteView request) {
  return with_context(check_nonce(token, request), fmt::format("{} 的响应不可用", address));
}

Bytes nonce_content(ByteView random8) {
  std::size_t first = 0;
  while (first + 1 < random8.size() && random8[first] == 0x00) ++first;
  Bytes out;
  if (first < random8.size() && random8[first] >= 0x80) out.push_back(0x00);
  out.insert(out.end(), random8.begin() + static_cast<std::ptrdiff_t>(first), random8.end());
  return out;
}

Result<Bytes> build_timestamp_request(std::span<const std::uint8_t, 32> sha256,
                                      const rt::Runtime& runtime) {
  std::array<std::uint8_t, 8> random{};
  if (Status drawn = runtime.random(random); !drawn) {
    return fail(fmt::format("生成时间戳 nonce 失败: {}", drawn.error().text()));
  }
  Bytes algorithm =
      der::encode_der_sequence({der::encode_der_oid(kSha256Oid), der::encode_der_null()});
  Bytes imprint = der::encode_der_sequence({algorithm, der::encode_der_octet_string(sha256)});
  // certReq is a BOOLEAN TRUE, which DER writes as the single byte 0xFF.
  const std::uint8_t true_byte = 0xFF;
  return der::encode_der_sequence({
      der::encode_der_small_integer(1),
      imprint,
      der::encode_der_tlv(der::kTagInteger, nonce_content(random)),
      der::encode_der_tlv(kTagBoolean, ByteView(&true_byte, 1)),
  });
}

Result<Bytes> parse_timestamp_reply(std::string_view address, ByteView body) {
  // A DER parse failure gets the "解析 TimeStampResp" context. Either path then gets the address
  // context on top.
  auto parsed = der::parse_der(body);
  Result<Bytes> token =
      parsed ? read_token(*parsed)
             : Result<Bytes>(fail(std::move(parsed.error()).context("解析 TimeStampResp")));
  return with_context(std::move(token), fmt::format("{} 的响应不可用", address));
}

}  // namespace tarvok::timestamp
