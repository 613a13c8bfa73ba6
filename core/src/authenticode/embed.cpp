#include "authenticode/embed.hpp"

#include <optional>

#include <fmt/format.h>

#include "authenticode/locked_file_access.hpp"
#include "authenticode/pkcs7.hpp"
#include "authenticode/signature_shape.hpp"
#include "authenticode/verify_file.hpp"
#include "formats/der.hpp"

namespace tarvok {
namespace {

tl::unexpected<Error> failed(Error error, EmbedFailure stage) {
  return fail(std::move(error).with(stage));
}

// A catalog is its own signature: there is nothing to nest into.
Status check_append_allowed(SignFormat format) {
  if (format == SignFormat::Cat) return fail("cat 文件不支持追加签名");
  return {};
}

constexpr std::string_view kDamagedExisting =
    "文件里已有的签名已损坏，无法在其上追加签名，可改为替换签名";

// The signature a new one would nest into; none when the file has no signature yet.
Result<std::optional<Bytes>> nesting_base(const LockedFile& file, SignFormat format) {
  TRY_ASSIGN(std::optional<Bytes> existing, read_existing_signature(file, format));
  if (!existing) return std::nullopt;
  // Nesting keeps the table as it is; a replacement writes one of a single entry.
  if (auto single = check_single_certificate_entry(file, format); !single) {
    return fail(std::move(single.error()).context(std::string(kDamagedExisting)));
  }
  // Writing the nested signature drops the extended stream that the existing signature was
  // made over, which would leave that signature broken while we report success.
  if (format == SignFormat::Msi) {
    TRY_ASSIGN(bool extended, msi_has_extended_signature(file));
    if (extended) {
      return fail(
          "MSI 含有 MsiDigitalSignatureEx 扩展签名，追加签名会使已有签名失效，无法追加签名");
    }
  }
  return existing;
}

// The new signature nested into the existing one; none when the file has no signature yet.
Result<std::optional<Bytes>> merge_with_existing(const EmbedJob& job) {
  TRY_ASSIGN(std::optional<Bytes> existing, nesting_base(job.file, job.format));
  if (!existing) return std::nullopt;
  TRY_CONTEXT(der::DerNode tree, parse_pkcs7(*existing), "源文件里已有的签名不是合法 PKCS#7");
  // Nested into a signature that verifiers cannot read, the new one would be lost with it.
  if (auto whole = check_signature_shape(tree); !whole) {
    return fail(std::move(whole.error())
                    .context(std::string(kSignatureShapeBroken))
                    .context(std::string(kDamagedExisting)));
  }
  TRY(rotate_nested_signatures(tree, false));
  TRY_CONTEXT(der::DerNode fresh, parse_pkcs7(job.signature), "新签名不是合法的 PKCS#7");
  TRY_ASSIGN(std::vector<Bytes> parts, flatten_signatures(fresh));
  TRY_ASSIGN(auto signers, list_signer_infos(tree));
  TRY_ASSIGN(der::IndexPath primary, primary_signer_info(signers));
  der::DerNode* signer = der::der_node_at_path(tree, primary);
  if (signer == nullptr) return fail("已有签名里找不到主签名者");
  for (const Bytes& part : parts) {
    TRY(add_unauthenticated_attribute(*signer, kOidNestedSignature, part));
  }
  TRY(rotate_nested_signatures(tree, true));
  return der::encode_der_node(tree);
}

// The one check of a written file, read again through a fresh open: every range written reads
// back as written, and the signature there passes `verify` and is this round's, whether it
// replaced the old one or was nested beside it (someone else's valid signature over the same
// digests, left by a write that did not land, is no success of ours).
Result<VerifyReport> verify_written(const EmbedJob& job, const FilePatch& patch) {
  const std::string context = fmt::format("签名校验失败: {}", job.file.path());
  TRY_CONTEXT(const LockedFile again, reopen_unlocked_for_reading(job.file), context);
  TRY(with_context(patch.check_written(LockedFileSource(again)), context));
  const NewSignature fresh{job.expected_digests, job.round_signatures, job.expected_timestamps};
  return with_context(verify_file(again, job.format, &fresh), context);
}

// Another program may write while we sign (the lock is advisory): whatever it did, the signature
// made over the prepared digests no longer fits the file.
Status ensure_unchanged(const LockedFile& file, std::string_view when) {
  TRY_ASSIGN(const bool changed, changed_since_stamp(file));
  if (changed) return fail(fmt::format("{}: {}", when, file.path()));
  return {};
}

// A written file that failed its read-back goes back to how it was, unless another program
// changed it since: putting our bytes back then would mix its write with ours.
Error put_back(const LockedFile& file, FilePatch& patch, Error cause) {
  constexpr std::string_view kVerifyFailed = "签名已写入，但校验未通过";
  auto changed = changed_since_stamp(file);
  if (!changed || *changed) return std::move(cause).context(std::string(kVerifyFailed));
  if (auto reverted = patch.revert(); !reverted) {
    return std::move(cause).context(
        fmt::format("{}，且{}", kVerifyFailed, reverted.error().text()));
  }
  return std::move(cause).context(fmt::format("{}，文件已恢复原样", kVerifyFailed));
}

}  // namespace

Status check_nesting_base(const LockedFile& file, SignFormat format) {
  TRY(check_append_allowed(format));
  TRY_ASSIGN(const std::optional<Bytes> existing, nesting_base(file, format));
  if (!existing) return {};
  if (auto verified = verify_file(file, format); !verified) {
    return fail(std::move(verified.error()).context(std::string(kDamagedExisting)));
  }
  return {};
}

Result<Embedded> embed_signature(EmbedJob job) {
  Bytes bytes = job.signature;
  if (job.append) {
    if (auto allowed = check_append_allowed(job.format); !allowed) {
      return failed(std::move(allowed.error()), EmbedFailure::Write);
    }
    auto merged = merge_with_existing(job);
    if (!merged) return failed(std::move(merged.error()), EmbedFailure::Write);
    if (*merged) bytes = std::move(**merged);
  }
  if (auto same = ensure_unchanged(job.file, "文件在准备签名后被其他程序修改，未写入签名"); !same) {
    return failed(std::move(same.error()), EmbedFailure::Write);
  }
  // The bytes the write replaces are kept until the written file passed its read-back.
  LockedFileAccess io(job.file);
  FilePatch patch(io, undo_beside(job.file));
  Result<WrittenHash> written = write_signature(job.file, bytes, job.format, patch);
  if (!written) return failed(std::move(written.error()), EmbedFailure::Write);
  const Status stamped = restamp(job.file);
  if (job.verifying) job.verifying();
  Result<VerifyReport> report = stamped ? verify_written(job, patch) : fail(stamped.error());
  // A change by another program explains a failed check better than the check itself does.
  if (stamped) {
    auto same = ensure_unchanged(job.file, "文件在写入签名后被其他程序修改，签名已失效");
    if (!same) report = fail(std::move(same.error()));
  }
  if (!report)
    return failed(put_back(job.file, patch, std::move(report.error())), EmbedFailure::Verify);
  // The last check above found the file as its stamp says: that is the file signed.
  return Embedded{*report, std::move(*written), job.file.stamp()};
}

}  // namespace tarvok
