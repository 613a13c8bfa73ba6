#include "authenticode/verify_file.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "authenticode/catalog.hpp"
#include "authenticode/embed_io.hpp"
#include "authenticode/msi_digest.hpp"
#include "authenticode/pkcs7.hpp"
#include "authenticode/verify.hpp"
#include "formats/der.hpp"

namespace tarvok {
namespace {

// The digest algorithms of every signer, each once, in signer order.
Result<std::vector<DigestAlgorithm>> signer_algorithms(const der::DerNode& root) {
  TRY_CONTEXT(std::vector<der::IndexPath> signers, list_signer_infos(root), "遍历签名者");
  std::vector<DigestAlgorithm> out;
  for (const der::IndexPath& path : signers) {
    const der::DerNode* algorithm = der::der_node_at_path(root, path)->child(2);
    const der::DerNode* oid = algorithm ? algorithm->child(0) : nullptr;
    if (oid == nullptr) return fail("SignerInfo 缺少 digestAlgorithm");
    TRY_ASSIGN(std::string text, der::decode_oid(*oid));
    const auto alg = digest_algorithm_from_oid(text);
    if (!alg) return fail(fmt::format("不支持的摘要算法 OID: {}", text));
    if (std::find(out.begin(), out.end(), *alg) == out.end()) out.push_back(*alg);
  }
  return out;
}

}  // namespace

Result<DigestList> file_digests(const LockedFile& file, SignFormat format,
                                std::span<const DigestAlgorithm> ids) {
  switch (format) {
    case SignFormat::Pe:
      return digest_pe(file, ids);
    case SignFormat::Cab:
      return digest_cab(file, ids);
    case SignFormat::Msi:
      return digest_msi(file, ids);
    case SignFormat::Cat:
      return DigestList{};
  }
  return fail("未知的文件格式");
}

Result<VerifyReport> verify_file(const LockedFile& file, SignFormat format,
                                 const NewSignature* fresh) {
  // Every read below is a positional read of the descriptor, so it sees what is on disk; only
  // the length is state of ours, and a file whose size is not that length is not the one written.
  TRY_ASSIGN(const platform::FileState now, current_stamp(file));
  if (now.size != file.length()) {
    return fail(fmt::format("文件大小是 {} 字节，与写入后的 {} 字节不符", now.size, file.length()));
  }
  TRY_ASSIGN(std::optional<Bytes> signature, read_existing_signature(file, format));
  if (!signature) return fail(fmt::format("文件里找不到签名: {}", file.path()));
  TRY(check_single_certificate_entry(file, format));
  // A catalog file is its signature: read as preparation read it before it was signed.
  if (format == SignFormat::Cat) TRY(check_catalog(*signature));
  TRY_CONTEXT(der::DerNode tree, parse_pkcs7(*signature), "文件里的签名不是合法 PKCS#7");
  TRY_ASSIGN(const std::vector<DigestAlgorithm> algorithms, signer_algorithms(tree));
  TRY_ASSIGN(const DigestList digests, format == SignFormat::Msi
                                           ? digest_signed_msi(file, algorithms)
                                           : file_digests(file, format, algorithms));
  TRY_ASSIGN(VerifyReport report, verify_signed_file(tree, format, digests, 0, std::nullopt));
  if (fresh) {
    TRY(with_context(
        verify_signed_file(tree, format, fresh->prepared, fresh->timestamps, fresh->signers),
        "新签名与准备时的不符"));
  }
  return report;
}

}  // namespace tarvok
