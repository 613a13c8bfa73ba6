/*
 * Explains, in a Chinese report, why neither installer reader accepted a file. find_markers scans
 * the whole file for tell-tale strings in overlapping windows, and pe_facts reads a few PE header
 * fields. failure_reasons turns these findings, together with any cause the caller passes, into
 * reasons. build_failure_report lists those reasons before both readers' errors, whose known
 * English phrases localize_reader_error translates. reader_cause picks a cause from a reader's
 * error facts.
 */
#include "lister/failure_report.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/byte_reader.hpp"
#include "lister/markers.hpp"
#include "listing/listing.hpp"

namespace tarvok::lister {
namespace {

// The enumerators index both kMarkers and the vector find_markers returns, so their order must
// match the strings.
enum Marker : std::size_t { kInnoData, kNsisSignature, kWix, kBurn, kFramework, kMarkerCount };

constexpr std::array<std::string_view, kMarkerCount> kMarkers = {
    "Inno Setup Setup Data", "NullsoftInst", "WiX", "Burn", "Electron"};

constexpr std::uint16_t kPe32PlusMagic = 0x20B;

struct PeFacts {
  bool pe32_plus = false;
  // The furthest file byte reached by any section's raw data or by the certificate table; at or
  // past the file size, it means nothing is appended.
  std::uint64_t image_end = 0;
};

// `n` bytes at `offset` when the file holds them all; a failed read counts as missing (the window
// keeps the failure for the caller).
std::optional<ByteReader> field(ReadWindow& file, std::uint64_t offset, std::size_t n) {
  auto bytes = file.view(offset, n);
  // A view shorter than asked, near the end of the file, counts as missing just like a failed one.
  if (!bytes || bytes->size() < n) return std::nullopt;
  return ByteReader(*bytes);
}

// Nothing when the bytes are not a PE as far as these checks read; every read is bounded.
std::optional<PeFacts> pe_facts(ReadWindow& file) {
  const auto dos = field(file, 0, 64);
  if (!dos || dos->data()[0] != 'M' || dos->data()[1] != 'Z') return std::nullopt;
  const std::uint64_t pe = *dos->u32le(0x3C);
  const auto signature = field(file, pe, 4);
  if (!signature || *signature->u32le(0) != 0x00004550) return std::nullopt;
  // The 26 bytes from the signature cover the section count at 6, the optional header size at 20
  // and the optional header magic at 24.
  const auto coff = field(file, pe, 26);
  if (!coff) return std::nullopt;
  const std::uint16_t section_count = *coff->u16le(6);
  const std::uint16_t optional_size = *coff->u16le(20);
  const std::uint64_t optional = pe + 24;
  const std::uint16_t magic = *coff->u16le(24);

  PeFacts facts;
  facts.pe32_plus = magic == kPe32PlusMagic;
  const std::uint64_t sections = optional + optional_size;
  // Section headers are 40 bytes each, and 24 bytes reach the raw size at 16 and the raw pointer
  // at 20; a section at 0x400 of size 0x1000 ends at 0x1400.
  for (std::uint64_t i = 0; i < section_count; ++i) {
    const auto header = field(file, sections + i * 40, 24);
    if (!header) return std::nullopt;
    const std::uint64_t raw_size = *header->u32le(16);
    const std::uint64_t raw_pointer = *header->u32le(20);
    facts.image_end = std::max(facts.image_end, raw_pointer + raw_size);
  }
  // The certificate directory entry lies 128 bytes into a PE32 optional header and 144 bytes into
  // a PE32+ one; its offset is a file offset, so an appended signature counts as part of the
  // image.
  const auto certificate = field(file, optional + (facts.pe32_plus ? 144 : 128), 8);
  if (!certificate) return std::nullopt;
  const std::uint64_t cert_offset = *certificate->u32le(0);
  const std::uint64_t cert_size = *certificate->u32le(4);
  facts.image_end = std::max(facts.image_end, cert_offset + cert_size);
  return facts;
}

// The markers searched window by window; windows overlap by the longest marker less one byte.
std::vector<bool> find_markers(ReadWindow& file) {
  std::size_t longest = 0;
  for (const std::string_view marker : kMarkers) longest = std::max(longest, marker.size());
  std::vector<bool> found(kMarkers.size(), false);
  for (std::uint64_t at = 0; at < file.size();) {
    auto bytes = file.view(at, file.capacity());
    if (!bytes || bytes->empty()) break;
    const std::vector<bool> here = find_markers_ignore_case(*bytes, kMarkers);
    for (std::size_t m = 0; m < found.size(); ++m) found[m] = found[m] || here[m];
    if (at + bytes->size() >= file.size()) break;
    // The window advances by its size less longest - 1, so a marker cut by a window edge appears
    // whole in the next window; a window no longer than the longest marker advances fully so the
    // loop still moves.
    at += bytes->size() > longest ? bytes->size() - (longest - 1) : bytes->size();
  }
  return found;
}

std::vector<std::string_view> failure_reasons(ReadWindow& file, std::string_view nsis_cause,
                                              std::string_view inno_cause) {
  const std::vector<bool> found = find_markers(file);
  std::vector<std::string_view> reasons;
  // A cause from the caller replaces the marker guess for that reader, so each reader adds at most
  // one reason.
  if (!inno_cause.empty()) {
    reasons.push_back(inno_cause);
  } else if (found[kInnoData])
    reasons.push_back(
        "文件中检测到 Inno Setup 数据，但安装包不是标准布局，可能被 .NET 外壳或其他打包器封装。");
  if (!nsis_cause.empty()) {
    reasons.push_back(nsis_cause);
  } else if (found[kNsisSignature]) {
    reasons.push_back("文件中检测到 NSIS 签名，但数据块无法正常解析，可能被修改或加壳。");
  }
  if (const auto pe = pe_facts(file)) {
    if (pe->pe32_plus)
      reasons.push_back(
          "这是一个 64 位 PE（PE32+）程序；标准 NSIS stub 是 32 位，因此不像是标准 NSIS。");
    if (pe->image_end >= file.size())
      reasons.push_back("PE 末尾没有附加安装数据，这更像是应用本体，而不是自解压安装包。");
  } else {
    reasons.push_back("文件不是有效的 Windows PE（.exe）格式。");
  }
  if (found[kWix] || found[kBurn])
    reasons.push_back("检测到 WiX / Burn 引导程序的痕迹，暂不支持这种格式。");
  if (found[kFramework])
    reasons.push_back(
        "文件中发现 Electron 框架的字符串，可能是用 Electron "
        "打包的应用本体或其打包程序，而不是安装包。");
  // The list is never empty: with no other finding, the report still names the missing data.
  if (reasons.empty()) reasons.push_back("没有找到 NSIS 或 Inno Setup 安装数据。");
  return reasons;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Searching resumes past the inserted text, so a translation is never scanned again.
    at += to.size();
  }
}

}  // namespace

std::string localize_reader_error(std::string_view text) {
  // The full overlay sentence comes before "no PE overlay", so it is translated whole before the
  // shorter phrase could replace part of it.
  static constexpr std::pair<std::string_view, std::string_view> kTranslations[] = {
      {"File is not an Inno installer", "不是标准 Inno Setup 安装包"},
      {"no usable NSIS signature found in the PE overlay", "PE 附加数据中未找到可用的 NSIS 签名"},
      {"no PE overlay found after the last section", "PE 最后一个节区之后没有附加数据"},
      {"not a PE32 file", "不是 32 位 PE 文件"},
      {"no PE overlay", "没有 PE 附加数据"},
  };
  std::string out(text);
  for (const auto& [english, chinese] : kTranslations) replace_all(out, english, chinese);
  return out;
}

std::string header_bound_cause(const nsis::HeaderBound& bound) {
  return fmt::format(
      "文件是 NSIS 安装包，其头部声明 {} 字节，超过列表读取安装包头部的 {} 上限，因此未列出。",
      bound.declared, listing::mib_text(bound.limit));
}

std::string inno_memory_cause(const listing::MemoryBound& bound) {
  return fmt::format(
      "文件是 Inno Setup 安装包，读取其头部还需 {} 字节，超过列表 {} 的内存上限，因此未列出。",
      bound.bytes, listing::mib_text(bound.limit));
}

std::string reader_cause(listing::InstallerFormat format, const Error& error) {
  // Facts are tried in a fixed order: damage, then the header bound, then a memory bound only for
  // Inno, then a listing bound; an empty result means none of them applies.
  if (const auto damage = error.fact<nsis::DataDamage>()) {
    return fmt::format("文件是 {} 安装包，但数据已损坏：{}，因此未列出。",
                       listing::format_name(format), damage->what);
  }
  if (const auto header = error.fact<nsis::HeaderBound>()) return header_bound_cause(*header);
  if (const auto memory = error.fact<listing::MemoryBound>();
      memory && format == listing::InstallerFormat::Inno)
    return inno_memory_cause(*memory);
  if (const auto bound = error.fact<listing::ListingBound>()) {
    return fmt::format("文件是 {} 安装包，读取时到达{}，因此未列出。安装包本身不一定有问题。",
                       listing::format_name(format), bound->what);
  }
  return {};
}

std::string build_failure_report(ByteView bytes, std::string_view inno_text,
                                 std::string_view nsis_text, std::string_view nsis_cause,
                                 std::string_view inno_cause) {
  const ViewSource source(bytes);
  ReadWindow window(source);
  return build_failure_report(window, inno_text, nsis_text, nsis_cause, inno_cause);
}

std::string build_failure_report(ReadWindow& file, std::string_view inno_text,
                                 std::string_view nsis_text, std::string_view nsis_cause,
                                 std::string_view inno_cause) {
  std::string report = "无法解析这个文件。\n\n可能原因：\n";
  for (const std::string_view reason : failure_reasons(file, nsis_cause, inno_cause)) {
    report += "- ";
    report += reason;
    report += "\n";
  }
  report += "\n解析器信息：\n";
  // Any part of a reader's text that matches no known phrase stays in English.
  report += "Inno: " + localize_reader_error(inno_text) + "\n";
  report += "NSIS: " + localize_reader_error(nsis_text);
  return report;
}

}  // namespace tarvok::lister
