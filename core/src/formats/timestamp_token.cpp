/*
 * Unwraps an RFC 3161 token to its TSTInfo. `read_tst_info` checks the ContentInfo type, steps
 * through the explicit wrapper to SignedData and then to its third child, encapContentInfo. It
 * checks the eContentType and parses the OCTET STRING's bytes as a fresh DER tree.
 * `tst_info_nonce` then searches that tree's top-level children.
 */
#include "formats/timestamp_token.hpp"

#include <string>

namespace tarvok {
namespace {

constexpr std::string_view kOidSignedData = "1.2.840.113549.1.7.2";

}  // namespace

Result<der::DerNode> read_tst_info(const der::DerNode& token) {
  if (token.tag != der::kTagSequence) return fail("token 不是 ContentInfo SEQUENCE");
  const der::DerNode* content_type = token.child(0);
  if (content_type == nullptr) return fail("token 缺少 contentType");
  TRY_ASSIGN(std::string type, der::decode_oid(*content_type));
  if (type != kOidSignedData) return fail("token 不是 signedData");
  const der::DerNode* wrapper = token.child(1);
  // child(1) is the explicit wrapper whose first child is the SignedData; a gap at either level
  // reports the same error.
  const der::DerNode* signed_data = wrapper != nullptr ? wrapper->child(0) : nullptr;
  if (signed_data == nullptr) return fail("token 缺少 SignedData");
  // Index 2 skips SignedData's version and digestAlgorithms.
  const der::DerNode* eci = signed_data->child(2);
  if (eci == nullptr) return fail("token SignedData 缺少 encapContentInfo");
  const der::DerNode* e_type = eci->child(0);
  if (e_type == nullptr) return fail("token 缺少 eContentType");
  TRY_ASSIGN(std::string e_type_text, der::decode_oid(*e_type));
  if (e_type_text != kOidTstInfo) return fail("token eContentType 不是 TSTInfo");
  const der::DerNode* e_wrapper = eci->child(1);
  const der::DerNode* e_content = e_wrapper != nullptr ? e_wrapper->child(0) : nullptr;
  if (e_content == nullptr) return fail("token 缺少 eContent");
  if (e_content->tag != der::kTagOctetString) return fail("token eContent 不是 OCTET STRING");
  // The TSTInfo is encoded as bytes inside the OCTET STRING, so it is parsed anew rather than read
  // as a child, with errors given extra context.
  return with_context(der::parse_der(e_content->content()), "解析 TSTInfo");
}

const der::DerNode* tst_info_nonce(const der::DerNode& tst_info) {
  // version, policy, messageImprint, serialNumber, genTime, then accuracy and ordering may come
  // before the nonce, the only INTEGER after genTime.
  for (std::size_t i = 5; i < tst_info.children.size(); ++i) {
    if (tst_info.children[i].tag == der::kTagInteger) return &tst_info.children[i];
  }
  return nullptr;
}

}  // namespace tarvok
