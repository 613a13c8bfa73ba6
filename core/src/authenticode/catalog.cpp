#include "authenticode/catalog.hpp"

#include <fmt/format.h>

#include "authenticode/pkcs7.hpp"
#include "authenticode/signature_shape.hpp"
#include "authenticode/verify.hpp"
#include "formats/der.hpp"

namespace tarvok {
namespace {

Status catalog_shape(ByteView file) {
  TRY_ASSIGN(const der::ReadNode read, der::read_der_node(file));
  if (read.consumed != file.size()) {
    return fail(fmt::format("签名数据之后还有 {} 字节", file.size() - read.consumed));
  }
  const der::DerNode* signed_data = signed_data_of(read.node);
  if (signed_data == nullptr) return fail("不是 PKCS#7 SignedData");
  const der::DerNode* content = signed_data->child(2);
  TRY(check_encapsulated_content(content));
  if (!der::oid_equals(content->children[0], kOidCertTrustList)) {
    return fail("签名内容不是证书信任列表");
  }
  // The content as the verifier takes it from the signed file; a trust list is a SEQUENCE, and
  // other verifiers digest no other content the way its signer did.
  TRY(signed_content_bytes(*signed_data));
  const std::uint8_t tag = content->children[1].children[0].tag;
  if (tag != der::kTagSequence) {
    return fail(fmt::format("证书信任列表的标签是 {:#04x}，不是 SEQUENCE", tag));
  }
  return {};
}

}  // namespace

Status check_catalog(ByteView file) {
  return with_context(catalog_shape(file), "CAT 文件已损坏，不是完整的签名数据");
}

}  // namespace tarvok
