#include "lister/lister.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "inno/setup_info.hpp"
#include "lister/budget.hpp"
#include "lister/failure_report.hpp"
#include "lister/inno_listing.hpp"
#include "lister/mapped_file.hpp"
#include "nsis/container.hpp"
#include "nsis/listing_assembly.hpp"
#include "nsis/walk.hpp"
#include "platform/locked_file.hpp"

namespace tarvok::lister {
namespace {

tl::unexpected<Error> fail_with(std::string_view prefix, std::string_view cause) {
  std::string text(prefix);
  text += cause;
  return fail(std::move(text));
}

// The Inno Setup attempt through the first opening; its error text only feeds the report.
tl::expected<listing::InstallerListing, std::string> try_inno(const SharedFile& file,
                                                              const std::string& path,
                                                              std::uint64_t size) {
  auto length = file.size();
  if (!length) return tl::unexpected(length.error().text());
  auto mapped = MappedFile::map(file.fd(), *length);
  if (!mapped) return tl::unexpected(mapped.error().text());
  auto info = inno::read_inno_installer(mapped->view());
  if (!info) return tl::unexpected(info.error().text());
  return inno_listing(*info, path, size);
}

}  // namespace

ListerEnvironment read_lister_environment() {
  ListerEnvironment environment;
  if (const char* value = std::getenv(kNsisBudgetVariable)) environment.nsis_budget = value;
  return environment;
}

Result<listing::InstallerListing> list_installer_files(const std::string& path) {
  return list_installer_files(path, read_lister_environment());
}

Result<listing::InstallerListing> list_installer_files(const std::string& path,
                                                       const ListerEnvironment& environment) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_with("无法读取文件信息：", os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("选择的路径不是文件。");
  if (st.st_size == 0) return fail("文件为空。");
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::string inno_text;
  {
    auto file = open_shared_file(path);
    if (!file) return fail_with("无法打开文件：", file.error().text());
    auto inno = try_inno(*file, path, size);
    if (inno) return std::move(*inno);
    inno_text = "Inno 解析失败：" + inno.error();
  }

  auto file = open_shared_file(path);
  if (!file) return fail_with("打开文件失败：", file.error().text());
  auto length = file->size();
  if (!length) return fail_with("映射文件失败：", length.error().text());
  auto mapped = MappedFile::map(file->fd(), *length);
  if (!mapped) return fail_with("映射文件失败：", mapped.error().text());
  const ByteView bytes = mapped->view();

  const std::optional<std::string_view> variable =
      environment.nsis_budget ? std::optional<std::string_view>(*environment.nsis_budget)
                              : std::nullopt;
  const std::uint64_t budget = nsis_budget(variable, bytes.size());
  auto archive = nsis::open_nsis(bytes, budget);
  if (archive) {
    const nsis::NsisScript script = nsis::walk_nsis_script(*archive);
    return nsis::assemble_nsis_listing(*archive, script, budget, path, bytes.size());
  }
  const std::string nsis_text = "NSIS 解析失败：" + archive.error().text();
  return fail(build_failure_report(bytes, inno_text, nsis_text));
}

}  // namespace tarvok::lister
