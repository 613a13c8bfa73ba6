/*
 * Turns one held file into what a sign request needs. prepare_locked_file reads the head to pick a
 * format and refuses a file the signature could not later be written into. It then computes
 * fingerprints and per-algorithm digests, and wraps each digest in an unsigned PKCS#7 template
 * from build_signing_template and indirect_data_value. Catalogs skip the digest step and send
 * their whole bytes, in base64, as the template for every requested algorithm. The LockedFile is
 * moved into the result, so the file stays held for as long as the PreparedFile lives.
 */
#include "authenticode/prepare.hpp"

#include <fmt/format.h>

#include "authenticode/catalog.hpp"
#include "authenticode/embed_io.hpp"
#include "authenticode/fingerprint.hpp"
#include "authenticode/msi_digest.hpp"
#include "authenticode/pkcs7.hpp"
#include "base/encoding.hpp"
#include "formats/der.hpp"
#include "formats/pe.hpp"
#include "formats/pe_image.hpp"

namespace tarvok {
namespace {

// Sixteen bytes placed as the OCTET STRING inside the MSI value built below.
constexpr std::uint8_t kMsiClassId[16] = {0xF1, 0x10, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Builds the format-specific first field of SpcIndirectDataContent, a SEQUENCE of a type OID and
// its value. Cab and Msi return their own shapes. Pe and Cat break out of the switch and share the
// value after it: a two-byte BIT STRING and a [0]-wrapped file link.
Bytes indirect_data_value(SignFormat format) {
  using namespace der;
  switch (format) {
    case SignFormat::Cab:
      return encode_der_sequence(
          {encode_der_oid("1.3.6.1.4.1.311.2.1.25"), encode_spc_link_file()});
    case SignFormat::Msi:
      // The MSI value is a SEQUENCE of the integer 1, the class bytes above and five zero
      // integers, in that order.
      return encode_der_sequence(
          {encode_der_oid("1.3.6.1.4.1.311.2.1.30"),
           encode_der_sequence({encode_der_small_integer(1), encode_der_octet_string(kMsiClassId),
                                encode_der_small_integer(0), encode_der_small_integer(0),
                                encode_der_small_integer(0), encode_der_small_integer(0),
                                encode_der_small_integer(0)})});
    case SignFormat::Pe:
    case SignFormat::Cat:
      break;
  }
  static constexpr std::uint8_t kFlags[] = {0x07, 0x80};
  return encode_der_sequence(
      {encode_der_oid("1.3.6.1.4.1.311.2.1.15"),
       encode_der_sequence({encode_der_tlv(kTagBitString, kFlags),
                            encode_der_context(0, encode_spc_link_file())})});
}

// The three codes a PE file yields; v3 stays empty when the sections or icon cannot be read.
struct Fingerprints {
  std::string v1, v2, v3;
};

Result<Fingerprints> pe_fingerprints(const LockedFile& file) {
  Fingerprints out;
  {
    // One walk serves both codes; a failure is met by the v1 walk first.
    PeReader reader(file);
    TRY_CONTEXT(const auto imports, read_pe_imports(reader),
                "PE 格式错误：无法解析导入表（特征码 v1）");
    out.v1 = fingerprint::feature_code_v1(imports);
    out.v2 = fingerprint::feature_code_v2(imports);
  }
  // An icon that cannot be read leaves the icon code empty; it never stops signing.
  PeReader reader(file);
  if (auto sections = parse_pe_sections(reader)) {
    if (auto code = fingerprint::icon_code(reader, *sections)) out.v3 = std::move(*code);
  }
  return out;
}

}  // namespace

// Wraps the digest as ContentInfo { signedData OID, [0] SignedData { version 1, empty
// digestAlgorithms SET, ContentInfo { SpcIndirectData OID, [0] { format value, DigestInfo } },
// empty signerInfos SET } }. Here DigestInfo is { { digest OID, NULL }, OCTET STRING digest }.
Bytes build_signing_template(SignFormat format, DigestAlgorithm id, ByteView digest) {
  using namespace der;
  const Bytes digest_info = encode_der_sequence(
      {encode_der_sequence({encode_der_oid(digest_algorithm_oid(id)), encode_der_null()}),
       encode_der_octet_string(digest)});
  const Bytes indirect = encode_der_sequence({indirect_data_value(format), digest_info});
  const Bytes content_info =
      encode_der_sequence({encode_der_oid(kOidSpcIndirectData), encode_der_context(0, indirect)});
  const Bytes signed_data = encode_der_sequence(
      {encode_der_small_integer(1), encode_der_empty_set(), content_info, encode_der_empty_set()});
  return encode_der_sequence(
      {encode_der_oid("1.2.840.113549.1.7.2"), encode_der_context(0, signed_data)});
}

Result<PreparedFile> lock_and_prepare_file(const std::string& path,
                                           std::span<const DigestAlgorithm> ids,
                                           const rt::Runtime& runtime) {
  TRY_ASSIGN(LockedFile file, open_locked_file(path, runtime));
  return prepare_locked_file(std::move(file), ids);
}

Result<PreparedFile> prepare_locked_file(LockedFile file, std::span<const DigestAlgorithm> ids) {
  TRY_ASSIGN(const Bytes head, read_signing_head(file));
  // The kind comes from the head bytes alone; a kind with no SignFormat is refused, with its text
  // in the message.
  const FileKind kind = detect_file_kind(head);
  const auto format = sign_format_of(kind);
  if (!format) return fail(fmt::format("不支持的文件类型: {}", file_kind_text(kind)));

  // A file the signature can never be written into costs no signing: refused here, by the
  // writer's own checks, before the digest reads it whole.
  if (*format == SignFormat::Pe) TRY(check_pe_for_signing(head, file.length()));
  TRY(check_signature_writable(file, *format));

  // Non-PE files keep the kind text in both scode fields and leave scode_v3 empty; only the PE
  // branch overwrites all three.
  std::string scode(file_kind_text(kind)), scode_v2(scode), scode_v3;
  DigestList digests;
  std::vector<std::pair<DigestAlgorithm, std::string>> templates;
  switch (*format) {
    case SignFormat::Pe: {
      // Fingerprints come before the digest, so a PE whose import table cannot be parsed fails
      // before the whole file is digested.
      TRY_ASSIGN(Fingerprints fp, pe_fingerprints(file));
      scode = std::move(fp.v1);
      scode_v2 = std::move(fp.v2);
      scode_v3 = std::move(fp.v3);
      TRY_ASSIGN(digests, digest_pe(file, ids));
      break;
    }
    case SignFormat::Msi: {
      TRY_ASSIGN(digests, digest_msi(file, ids));
      break;
    }
    case SignFormat::Cab: {
      TRY_ASSIGN(digests, digest_cab(file, ids));
      break;
    }
    // Cat leaves digests empty, so the loop below adds nothing, and templates ends up with one
    // copy of the same base64 text per requested id.
    case SignFormat::Cat: {
      // The service signs the catalog itself, so it goes whole.
      TRY_CONTEXT(const Bytes whole, read_whole_file(file), "读取 CAT 文件");
      TRY(check_catalog(whole));
      const std::string text = encoding::base64(whole);
      for (DigestAlgorithm id : ids) templates.emplace_back(id, text);
      break;
    }
  }
  // One template per computed digest, in the order the digest function returned them.
  for (const auto& [id, digest] : digests) {
    templates.emplace_back(id, encoding::base64(build_signing_template(*format, id, digest)));
  }
  // Read before the braced list, which moves file in as its last member.
  const std::uint64_t size = file.length();
  return PreparedFile{std::move(scode),
                      std::move(scode_v2),
                      std::move(scode_v3),
                      std::move(digests),
                      std::move(templates),
                      kind,
                      size,
                      *format,
                      std::move(file)};
}

}  // namespace tarvok
