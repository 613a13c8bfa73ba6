/*
 * Checks the signers in a decoded signature against the digests computed for the file.
 * verify_signed_file lists the SignerInfo paths and collects the certificates of the SignedData
 * that hold them. For each signer of this round it compares the SpcIndirectDataContent digest with
 * the expected one and verifies the RSA PKCS#1 signature over the signed attributes. It also
 * matches the messageDigest attribute against the content and checks each time-stamp token's
 * imprint against the signature value. Then it requires every expected algorithm to be covered and
 * enough tokens to pass, and finally runs check_signature_shape over the whole root.
 */
#include "authenticode/verify.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "authenticode/pkcs7.hpp"
#include "authenticode/signature_shape.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "formats/timestamp_token.hpp"

namespace tarvok {

using der::DerNode;
using der::IndexPath;

namespace {

// The rsaEncryption OID: the only public-key algorithm read_certificate accepts, and a signature
// algorithm accepted with any digest.
constexpr std::string_view kOidRsaEncryption = "1.2.840.113549.1.1.1";
// The messageDigest attribute type looked up in signedAttrs.
constexpr std::string_view kOidMessageDigest = "1.2.840.113549.1.9.4";

// The parts of a certificate the signature check needs: issuer and serial to match a sid, and the
// key to verify with.
struct CertificateRecord {
  Bytes issuer;      // DER of the issuer Name
  Bytes serial;      // content octets of serialNumber
  Bytes public_key;  // DER RSAPublicKey
};

// Null-safe two-step descent, node to child(a) to child(b), giving null if any step is missing.
const DerNode* grandchild(const DerNode* node, std::size_t a, std::size_t b) {
  if (node == nullptr) return nullptr;
  const DerNode* c = node->child(a);
  return c ? c->child(b) : nullptr;
}

Result<CertificateRecord> read_certificate(const DerNode& cert) {
  if (cert.tag != der::kTagSequence) return fail("Certificate 不是 SEQUENCE");
  const DerNode* tbs = cert.child(0);
  if (tbs == nullptr) return fail("Certificate 缺少 tbsCertificate");
  // A leading [0] is the explicit version. When present every later field shifts by one, so
  // serial, issuer and subjectPublicKeyInfo sit at 1, 3 and 6 rather than 0, 2 and 5.
  const std::size_t v = (tbs->child(0) && tbs->child(0)->tag == der::kTagContext0) ? 1 : 0;
  const DerNode* serial = tbs->child(v);
  if (serial == nullptr) return fail("tbsCertificate 缺少 serialNumber");
  const DerNode* issuer = tbs->child(v + 2);
  if (issuer == nullptr) return fail("tbsCertificate 缺少 issuer");
  const DerNode* spki = tbs->child(v + 5);
  if (spki == nullptr) return fail("tbsCertificate 缺少 subjectPublicKeyInfo");
  const DerNode* algorithm = grandchild(spki, 0, 0);
  if (algorithm == nullptr) return fail("subjectPublicKeyInfo 缺少 algorithm");
  TRY_ASSIGN(std::string oid, der::decode_oid(*algorithm));
  if (oid != kOidRsaEncryption) return fail(fmt::format("暂不支持的证书公钥算法: {}", oid));
  const DerNode* key = spki->child(1);
  if (key == nullptr) return fail("subjectPublicKeyInfo 缺少 publicKey");
  // A BIT STRING's first content octet counts unused bits and must be 0. The rest is the DER
  // RSAPublicKey later handed to verify_rsa_pkcs1.
  if (key->tag != der::kTagBitString || key->content().size() < 2 || key->content()[0] != 0)
    return fail("RSA 公钥 BIT STRING 非法");
  ByteView content = key->content();
  return CertificateRecord{der::encode_der_node(*issuer),
                           Bytes(serial->content().begin(), serial->content().end()),
                           Bytes(content.begin() + 1, content.end())};
}

// Every distinct certificate of every SignedData that holds a signer, outer SignedData first.
Result<std::vector<CertificateRecord>> collect_certificates(const DerNode& root,
                                                            const std::vector<IndexPath>& signers) {
  std::vector<IndexPath> holders;
  // A signer path ends in the signerInfos index and the signer index, so dropping the last two
  // steps names its SignedData. Sorting and unique make two signers of one SignedData visit its
  // certificates once. Because a path sorts before any path it is a prefix of, an outer SignedData
  // comes before those nested in it.
  for (const IndexPath& path : signers) holders.emplace_back(path.begin(), path.end() - 2);
  std::sort(holders.begin(), holders.end());
  holders.erase(std::unique(holders.begin(), holders.end()), holders.end());

  std::vector<CertificateRecord> records;
  std::set<Bytes> seen;
  for (const IndexPath& path : holders) {
    const DerNode* signed_data = der::der_node_at_path(root, path);
    const DerNode* certs = der::der_child_by_tag(signed_data->children, der::kTagContext0);
    if (certs == nullptr) continue;
    for (const DerNode& cert : certs->children) {
      // Duplicates are found by their exact re-encoding, so a certificate carried by both an outer
      // and a nested SignedData is read once.
      if (!seen.insert(der::encode_der_node(cert)).second) continue;
      auto record = read_certificate(cert);
      // A certificate that cannot be read, including one with a non-RSA key, is logged and
      // skipped; only an empty result fails.
      if (!record) {
        log::warn(kVerifyLogTarget, "跳过无法解析的签名证书: {}", record.error().text());
        continue;
      }
      records.push_back(std::move(*record));
    }
  }
  if (records.empty()) return fail("签名里没有附带证书");
  return records;
}

Result<DigestAlgorithm> digest_of_algorithm_node(const DerNode& oid_node) {
  TRY_ASSIGN(std::string oid, der::decode_oid(oid_node));
  auto alg = digest_algorithm_from_oid(oid);
  if (!alg) return fail(fmt::format("不支持的摘要算法 OID: {}", oid));
  return *alg;
}

Result<DigestAlgorithm> signer_digest_algorithm(const DerNode& signer) {
  // digestAlgorithm is read by position as the third child, after version and sid, and its first
  // child must be an OID of a known algorithm.
  const DerNode* algorithm = signer.child(2);
  if (algorithm == nullptr) return fail("SignerInfo 缺少 digestAlgorithm");
  const DerNode* oid = algorithm->child(0);
  if (oid == nullptr) return fail("digestAlgorithm 缺少 OID");
  return digest_of_algorithm_node(*oid);
}

struct IndirectDigest {
  DigestAlgorithm algorithm;
  Bytes digest;
};

// Takes the third child of the SignedData as encapContentInfo and requires the SpcIndirectData
// type. It then reads DigestInfo as the second field of the content, and from it the algorithm and
// the digest's content octets.
Result<IndirectDigest> read_indirect_digest(const DerNode& signed_data) {
  const DerNode* eci = signed_data.child(2);
  if (eci == nullptr) return fail("SignedData 缺少 encapContentInfo");
  // Verifiers take the content for the file's digest only under this type.
  const DerNode* type = eci->child(0);
  if (type == nullptr) return fail("encapContentInfo 缺少 contentType");
  TRY_ASSIGN(const std::string type_oid, der::decode_oid(*type));
  if (type_oid != kOidSpcIndirectData) {
    return fail(fmt::format("encapContentInfo 的类型是 {}，不是 SpcIndirectDataContent", type_oid));
  }
  const DerNode* content = grandchild(eci, 1, 0);
  if (content == nullptr) return fail("encapContentInfo 里没有 SpcIndirectDataContent");
  if (content->tag != der::kTagSequence) return fail("encapContentInfo 内容不是 SEQUENCE");
  const DerNode* digest_info = content->child(1);
  if (digest_info == nullptr) return fail("SpcIndirectDataContent 缺少 messageDigest");
  const DerNode* algorithm = grandchild(digest_info, 0, 0);
  if (algorithm == nullptr) return fail("DigestInfo 缺少 algorithm");
  TRY_ASSIGN(DigestAlgorithm alg, digest_of_algorithm_node(*algorithm));
  const DerNode* digest = digest_info->child(1);
  if (digest == nullptr) return fail("DigestInfo 缺少 digest");
  return IndirectDigest{alg, Bytes(digest->content().begin(), digest->content().end())};
}

// Matches an issuerAndSerial sid by serial octets and re-encoded issuer bytes. When nothing
// matches, or the sid is a key identifier, a lone collected certificate is used anyway; with two
// or more it fails.
Result<const CertificateRecord*> find_certificate(const DerNode& signer,
                                                  const std::vector<CertificateRecord>& records) {
  const DerNode* sid = signer.child(1);
  if (sid == nullptr) return fail("SignerInfo 缺少 sid");
  if (sid->tag == der::kTagSequence) {
    const DerNode* issuer = sid->child(0);
    if (issuer == nullptr) return fail("sid 缺少 issuer");
    const DerNode* serial = sid->child(1);
    if (serial == nullptr) return fail("sid 缺少 serialNumber");
    const Bytes issuer_der = der::encode_der_node(*issuer);
    for (const CertificateRecord& record : records) {
      if (std::ranges::equal(record.serial, serial->content()) && record.issuer == issuer_der)
        return &record;
    }
  }
  if (records.size() == 1) return &records.front();
  return fail("找不到与 SignerInfo 匹配的证书");
}

// The signature algorithm is found by position, as the child just before the first OCTET STRING.
// Plain rsaEncryption passes with any digest. An OID from the table must map to the signer's
// digest, so the Sha256 entry under a Sha1 digestAlgorithm fails. Any other OID is refused.
Status check_signature_algorithm(const DerNode& signer, DigestAlgorithm digest) {
  const auto& children = signer.children;
  auto sig = std::find_if(children.begin(), children.end(),
                          [](const DerNode& c) { return c.tag == der::kTagOctetString; });
  if (sig == children.end()) return fail("SignerInfo 里找不到 signature");
  if (sig == children.begin()) return fail("SignerInfo 缺少 signatureAlgorithm");
  const DerNode* oid_node = std::prev(sig)->child(0);
  if (oid_node == nullptr) return fail("signatureAlgorithm 缺少 OID");
  TRY_ASSIGN(std::string oid, der::decode_oid(*oid_node));
  if (oid == kOidRsaEncryption) return {};
  static constexpr std::pair<std::string_view, DigestAlgorithm> kRsaWith[] = {
      {"1.2.840.113549.1.1.5", DigestAlgorithm::Sha1},
      {"1.2.840.113549.1.1.11", DigestAlgorithm::Sha256},
      {"1.2.840.113549.1.1.12", DigestAlgorithm::Sha384},
      {"1.2.840.113549.1.1.13", DigestAlgorithm::Sha512}};
  for (const auto& [text, alg] : kRsaWith) {
    if (oid != text) continue;
    if (alg != digest)
      return fail(
          fmt::format("签名算法 {} 与 digestAlgorithm {} 不一致", oid, algorithm_name(digest)));
    return {};
  }
  return fail(fmt::format("暂不支持的签名算法 OID: {}", oid));
}

// Takes the first attribute with the messageDigest OID and returns its first value's content
// octets. If that attribute has no value the loop stops and reports the attribute missing, without
// trying later ones.
Result<Bytes> message_digest_attribute(const DerNode& signed_attrs) {
  for (const DerNode& attr : signed_attrs.children) {
    if (attr.tag != der::kTagSequence || attr.children.empty() ||
        !der::oid_equals(attr.children[0], kOidMessageDigest))
      continue;
    const DerNode* value = grandchild(&attr, 1, 0);
    if (value == nullptr) break;
    return Bytes(value->content().begin(), value->content().end());
  }
  return fail("signedAttrs 缺少 messageDigest");
}

Status check_signer_signature(const DerNode& signer, const DerNode& signed_data,
                              DigestAlgorithm digest, ByteView signature_value,
                              const std::vector<CertificateRecord>& records) {
  TRY_ASSIGN(const CertificateRecord* cert, find_certificate(signer, records));
  TRY_ASSIGN(Bytes content, signed_content_bytes(signed_data));

  const DerNode* signed_attrs = der::der_child_by_tag(signer.children, der::kTagContext0);
  if (signed_attrs == nullptr) return fail("SignerInfo 缺少 signedAttrs");
  // Only the outer tag changes to SET; the attributes keep their exact encoding.
  const Bytes message =
      der::encode_der_node(DerNode::constructed(der::kTagSet, signed_attrs->children));

  // Algorithm agreement is checked before the RSA math. A key below kMinRsaBits fails inside
  // verify_rsa_pkcs1, the same as a wrong value.
  TRY(check_signature_algorithm(signer, digest));
  if (!verify_rsa_pkcs1(cert->public_key, digest, message, signature_value))
    return fail("RSA 签名值验证失败");

  TRY_ASSIGN(Bytes attribute, message_digest_attribute(*signed_attrs));
  // The attribute must equal the digest, under the signer's algorithm, of the content bytes as
  // signed_content_bytes returns them.
  const Bytes computed = crypto::digest(digest, content);
  if (attribute != computed) {
    return fail(
        fmt::format("signedAttrs.messageDigest 与 eContent 不匹配（属性里是 {}，算出的是 {}）",
                    encoding::hex(attribute), encoding::hex(computed)));
  }
  return {};
}

// A token counts only if the TSTInfo messageImprint equals the digest of this signer's signature
// value under the imprint's own algorithm. The token must then also pass the full shape check.
Status check_token(const DerNode& token, ByteView signature_value) {
  TRY_ASSIGN(const DerNode tst_info, read_tst_info(token));
  const DerNode* imprint = tst_info.child(2);
  if (imprint == nullptr) return fail("TSTInfo 缺少 messageImprint");
  const DerNode* hash_algorithm = grandchild(imprint, 0, 0);
  if (hash_algorithm == nullptr) return fail("messageImprint 缺少 hashAlgorithm");
  TRY_ASSIGN(std::string hash_oid, der::decode_oid(*hash_algorithm));
  auto hash = digest_algorithm_from_oid(hash_oid);
  if (!hash) return fail(fmt::format("时间戳使用了不支持的摘要算法: {}", hash_oid));
  const DerNode* hashed = imprint->child(1);
  if (hashed == nullptr) return fail("messageImprint 缺少 hashedMessage");
  if (!std::ranges::equal(hashed->content(), crypto::digest(*hash, signature_value)))
    return fail("时间戳 messageImprint 与签名值不匹配");
  // Other verifiers read the token whole (its certificates too) or not at all: one they cannot
  // read is no time-stamp, however well its imprint matches.
  if (auto whole = check_signature_shape(token); !whole) {
    return fail(std::move(whole.error()).context(std::string(kSignatureShapeBroken)));
  }
  return {};
}

// Checks the signer's tokens and tells how many there were.
Result<std::uint64_t> check_signer_tokens(const DerNode& signer, ByteView signature_value) {
  const DerNode* unsigned_attrs = der::der_child_by_tag(signer.children, der::kTagContext1);
  // No unsigned attributes means zero tokens, not a failure.
  if (unsigned_attrs == nullptr) return std::uint64_t{0};
  std::uint64_t count = 0;
  for (const DerNode& attr : unsigned_attrs->children) {
    if (attr.tag != der::kTagSequence || attr.children.empty() ||
        !der::oid_equals(attr.children[0], kOidTimestampToken))
      continue;
    const DerNode* values = attr.child(1);
    if (values == nullptr) return fail("时间戳属性缺少值");
    // Every value of a time-stamp attribute counts as one token and each is checked; the first one
    // that fails fails the signer.
    count += values->children.size();
    for (const DerNode& token : values->children) {
      auto checked = check_token(token, signature_value);
      if (!checked) return fail(std::move(checked.error()).context("RFC3161 时间戳 token"));
    }
  }
  return count;
}

}  // namespace

// Returns the content under encapContentInfo [0]. A SEQUENCE or a primitive node yields its
// content octets; any other constructed node yields its whole encoding. This is the byte string
// the messageDigest attribute is checked against.
Result<Bytes> signed_content_bytes(const DerNode& signed_data) {
  const DerNode* eci = signed_data.child(2);
  if (eci == nullptr) return fail("SignedData 缺少 encapContentInfo");
  const DerNode* wrapper = eci->child(1);
  if (wrapper == nullptr) return fail("encapContentInfo 缺少 [0] 内容");
  const DerNode* content = wrapper->child(0);
  if (content == nullptr) return fail("encapContentInfo [0] 为空");
  if (content->tag == der::kTagSequence || !content->is_constructed())
    return Bytes(content->content().begin(), content->content().end());
  return der::encode_der_node(*content);
}

Result<Bytes> signer_signature_value(const std::vector<DerNode>& signer_children) {
  // The first OCTET STRING child is taken as the signature value, which is also what
  // round_signatures is matched against.
  const DerNode* sig = der::der_child_by_tag(signer_children, der::kTagOctetString);
  if (sig == nullptr) return fail("SignerInfo 里找不到 signature");
  return Bytes(sig->content().begin(), sig->content().end());
}

// A linear search of kAllDigestAlgorithms by OID text; an unknown OID gives nullopt.
std::optional<DigestAlgorithm> digest_algorithm_from_oid(std::string_view oid) {
  for (DigestAlgorithm alg : kAllDigestAlgorithms)
    if (digest_algorithm_oid(alg) == oid) return alg;
  return std::nullopt;
}

// Parses a PKCS#1 RSAPublicKey and verifies with PKCS#1 v1.5 padding. Every failure, including a
// key shorter than kMinRsaBits, returns false rather than an error.
bool verify_rsa_pkcs1(ByteView rsa_public_key_der, DigestAlgorithm alg, ByteView message,
                      ByteView signature) {
  const unsigned char* p = rsa_public_key_der.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(rsa_public_key_der.size())),
      EVP_PKEY_free);
  if (!key || EVP_PKEY_get_bits(key.get()) < static_cast<int>(kMinRsaBits)) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // EVP_DigestVerifyInit sets pctx, which ctx owns. The short-circuit order sets padding on it
  // only after init has succeeded.
  if (!ctx ||
      EVP_DigestVerifyInit(ctx.get(), &pctx, crypto::evp_md(alg), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// When round_signatures is given, only signers whose signature value is in it are checked and
// numbered, so signatures already in the file are skipped. expected_timestamps is a floor on the
// tokens that pass.
Result<VerifyReport> verify_signed_file(const DerNode& root, SignFormat format,
                                        const DigestList& expected,
                                        std::uint64_t expected_timestamps,
                                        const std::optional<std::set<Bytes>>& round_signatures) {
  TRY_CONTEXT(std::vector<IndexPath> signers, list_signer_infos(root), "遍历签名者");
  if (signers.empty()) return fail("PKCS#7 里没有签名者");
  TRY_ASSIGN(std::vector<CertificateRecord> records, collect_certificates(root, signers));

  VerifyReport report;
  std::set<DigestAlgorithm> covered;
  std::uint64_t number = 0;
  for (const IndexPath& path : signers) {
    const DerNode& signer = *der::der_node_at_path(root, path);
    const DerNode& signed_data =
        *der::der_node_at_path(root, IndexPath(path.begin(), path.end() - 2));

    TRY_ASSIGN(Bytes signature_value, signer_signature_value(signer.children));
    // The filter runs before numbering. With three signers of which only the second and third are
    // in round_signatures, those two are reported as 第 1 and 第 2.
    if (round_signatures && !round_signatures->contains(signature_value)) continue;
    const std::uint64_t i = ++number;

    TRY_CONTEXT(DigestAlgorithm digest, signer_digest_algorithm(signer),
                fmt::format("第 {} 个签名", i));
    const std::string_view name = algorithm_name(digest);
    const std::string numbered = fmt::format("第 {} 个签名（{}）", i, name);

    // Catalog signers have no indirect digest to compare and add nothing to covered, so for Cat
    // any entry in expected fails the coverage loop below.
    if (format != SignFormat::Cat) {
      TRY_CONTEXT(IndirectDigest indirect, read_indirect_digest(signed_data), numbered);
      if (indirect.algorithm != digest) {
        return fail(fmt::format(
            "第 {} 个签名：SignerInfo 摘要算法 {} 与 SpcIndirectDataContent 的 {} 不一致", i, name,
            algorithm_name(indirect.algorithm)));
      }
      // A signer with an algorithm that was not requested fails. Two signers with the same
      // requested algorithm both pass and are both counted.
      auto want = std::find_if(expected.begin(), expected.end(),
                               [&](const auto& e) { return e.first == digest; });
      if (want == expected.end())
        return fail(fmt::format("第 {} 个签名：服务端返回了未请求的摘要算法 {}", i, name));
      if (indirect.digest != want->second) {
        return fail(fmt::format("{}：文件摘要不匹配（签名里是 {}，本次算出的是 {}）", numbered,
                                encoding::hex(indirect.digest), encoding::hex(want->second)));
      }
      covered.insert(digest);
    }

    auto checked = check_signer_signature(signer, signed_data, digest, signature_value, records);
    if (!checked) return fail(std::move(checked.error()).context(numbered));

    TRY_CONTEXT(std::uint64_t tokens, check_signer_tokens(signer, signature_value),
                numbered + "的时间戳");
    report.timestamps += tokens;
    report.digest_algos.emplace_back(name);
  }

  // Every signer was filtered out, so nothing from this round was found.
  if (number == 0) return fail("没有找到本轮新增的签名");
  for (const auto& [alg, digest] : expected) {
    if (!covered.contains(alg))
      return fail(fmt::format("服务端没有返回 {} 摘要对应的签名", algorithm_name(alg)));
  }
  // Only a shortfall fails; more tokens than expected is accepted.
  if (report.timestamps < expected_timestamps) {
    return fail(fmt::format("时间戳数量不足：本轮应有 {} 个，实际校验通过 {} 个",
                            expected_timestamps, report.timestamps));
  }
  // Every signature in the file, this round's or not: a field of the wrong type where the checks
  // above do not look makes the whole of it unreadable to other verifiers.
  if (auto whole = check_signature_shape(root); !whole) {
    return fail(std::move(whole.error()).context(std::string(kSignatureShapeBroken)));
  }
  // Counts only this round's signers, not every signature in the file.
  report.signatures = number;
  return report;
}

}  // namespace tarvok
