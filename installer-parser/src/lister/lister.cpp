#include "lister/lister.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <condition_variable>
#include <mutex>

#include "inno/setup_info.hpp"
#include "lister/budget.hpp"
#include "lister/failure_report.hpp"
#include "lister/inno_listing.hpp"
#include "lister/nsis_listing.hpp"
#include "nsis/container.hpp"
#include "nsis/errors.hpp"
#include "platform/locked_file.hpp"
#include "platform/read_window.hpp"

namespace tarvok::lister {
namespace {

tl::unexpected<Error> fail_with(std::string_view prefix, std::string_view cause) {
  std::string text(prefix);
  text += cause;
  return fail(std::move(text));
}

// A file that another program cut while we read it: said as such, whatever the reader made of
// the missing bytes.
tl::unexpected<Error> shrunk(const ReadWindow& window) {
  return fail_with("读取文件失败（文件在读取过程中被其他程序修改或截短）：",
                   window.io_failure()->text());
}

// Listings run together only while their whole accounts fit the program's bound beside its own
// memory, whatever their reader: what one takes depends on the installer, not its size, and a
// shared account would make one listing's result depend on what else runs. One is always let in.
class ListingGate {
 public:
  explicit ListingGate(std::uint64_t capacity) : capacity_(capacity) {}
  void acquire(std::uint64_t account) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock,
                [&] { return held_ == 0 || account <= capacity_ - std::min(held_, capacity_); });
    held_ += account;
  }
  void release(std::uint64_t account) {
    {
      const std::lock_guard lock(mutex_);
      held_ -= account;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::uint64_t capacity_;
  std::uint64_t held_ = 0;
};

ListingGate& listing_gate() {
  static ListingGate gate(kProgramMemoryBound - kProgramOwnMemory);
  return gate;
}

// An account that may be charged only while it holds its pass: each reader's attempt makes one.
class GatedAccount {
 public:
  explicit GatedAccount(std::uint64_t decode_budget) : account_(decode_budget) {
    listing_gate().acquire(account_.memory_limit());
  }
  // What the attempt freed would stay with its thread's heap, and the next listing, on another
  // pool thread, would grow a heap of its own beside it: it goes back to the system before the
  // next one is let in.
  ~GatedAccount() {
    ::malloc_trim(0);
    listing_gate().release(account_.memory_limit());
  }
  GatedAccount(const GatedAccount&) = delete;
  GatedAccount& operator=(const GatedAccount&) = delete;

  listing::ListingAccount& operator*() { return account_; }

 private:
  listing::ListingAccount account_;
};

// The Inno Setup attempt through the first opening; its error only feeds the report.
Result<tl::expected<listing::InstallerListing, Error>> try_inno(const SharedFile& file,
                                                                const std::string& path,
                                                                std::uint64_t size) {
  using Attempt = tl::expected<listing::InstallerListing, Error>;
  auto length = file.size();
  if (!length) return Attempt(tl::unexpected(std::move(length.error())));
  const SharedFileSource source(file, *length);
  ReadWindow window(source);
  GatedAccount account(0);
  auto info = inno::read_inno_installer(window, *account);
  if (window.io_failure()) return shrunk(window);
  if (!info) return Attempt(tl::unexpected(info.error().as_io()));
  return Attempt(inno_listing(*info, *account, path, size));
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
  std::string inno_cause;
  {
    auto file = open_shared_file(path);
    if (!file) return fail_with("无法打开文件：", file.error().text());
    TRY_ASSIGN(auto inno, try_inno(*file, path, size));
    if (inno) return std::move(*inno);
    inno_text = "Inno 解析失败：" + inno.error().text();
    inno_cause = reader_cause(listing::InstallerFormat::Inno, inno.error());
  }

  auto file = open_shared_file(path);
  if (!file) return fail_with("打开文件失败：", file.error().text());
  auto length = file->size();
  if (!length) return fail_with("映射文件失败：", length.error().text());
  const SharedFileSource source(*file, *length);
  ReadWindow window(source);

  const std::optional<std::string_view> variable =
      environment.nsis_budget ? std::optional<std::string_view>(*environment.nsis_budget)
                              : std::nullopt;
  const std::uint64_t budget = nsis_budget(variable, window.size());
  return list_nsis_attempt(window, path, budget, inno_text, inno_cause);
}

Result<listing::InstallerListing> list_nsis_attempt(ReadWindow& file, const std::string& path,
                                                    std::uint64_t budget,
                                                    std::string_view inno_text,
                                                    std::string_view inno_cause) {
  // Finding where the data starts decodes nothing, so it waits for no other listing.
  auto start = nsis::locate_nsis(file);
  Error refused = start ? Error("") : std::move(start.error());
  if (start) {
    GatedAccount account(budget);
    auto archive = nsis::open_nsis(file, *start, budget, &*account);
    if (archive) {
      auto listing = list_nsis_installer(*archive, *account, path, file.size());
      if (file.io_failure()) return shrunk(file);
      return listing;
    }
    refused = std::move(archive.error());
  }
  if (file.io_failure()) return shrunk(file);
  const std::string nsis_text = "NSIS 解析失败：" + refused.text();
  std::string report =
      build_failure_report(file, inno_text, nsis_text,
                           reader_cause(listing::InstallerFormat::Nsis, refused), inno_cause);
  if (file.io_failure()) return shrunk(file);
  return fail(std::move(report));
}

}  // namespace tarvok::lister
