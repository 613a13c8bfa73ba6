/*
 * Tests the update path: version comparison, the ELF completeness check run on downloaded
 * installers, and the check_update, download_update and install_update commands. UpdateRig
 * registers the update commands with an installer folder in a temporary home and a loopback peer.
 * Its check stores a remote configuration offering this client's entry and runs check_update,
 * which records the offered address. download_update fetches only that address, sends progress
 * events, enforces the size cap and redirect rules, and keeps the accepted installer in the
 * application state. install_update checks that the kept file is unchanged, waits for begun writes
 * and the folder hand-over, starts the installer and asks the shell to exit. The tests follow that
 * order: check, then download, then install.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../shell/rig.hpp"
#include "../shell/test_util.hpp"
#include "file_fixture.hpp"
#include "http_peer.hpp"
#include "init/init_app.hpp"
#include "update/download.hpp"
#include "update/installer_check.hpp"
#include "update/update_commands.hpp"
#include "update/version.hpp"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(UpdateVersion, CandidatesAgainstTheRunningVersion) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"v2.4.1", true},         {"2.5", true},         {"3", true},       {"2.4.0.1", true},
      {"vv2.4.1", true},        {"V2.5.0", true},      {"v2.4.0", false}, {"2.4", false},
      {"v2.3.9", false},        {"2.4.0-beta", false}, {"", false},       {"2.4.x1", false},
      {"2.+5", true},           {"2.-5", false},       {"2. 5", false},   {"2.4294967296", false},
      {"2.4.4294967295", true}, {"10.0", true},        {"2..4.1", true},
  };
  for (const auto& [candidate, newer] : cases) {
    SCOPED_TRACE(candidate);
    EXPECT_EQ(update::is_newer_version(candidate), newer);
  }
  // next_version_number yields only the parts that read as 32-bit numbers: 1, then 2 from "+2",
  // then 3. It skips "x", the empty parts and 4294967296, and stops at the end.
  update::VersionParts parts("1.x..+2.4294967296.3.");
  std::vector<std::uint32_t> numbers;
  while (auto n = update::next_version_number(parts)) numbers.push_back(*n);
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 3}));
}

// The default remote configuration with a fixed download page, so every check can compare
// downloadPage against it.
RemoteConfig config_with(std::map<std::string, UpdateInfo> updates) {
  RemoteConfig config = default_remote_config();
  config.links.tarvok_download = "https://dl.test/download";
  config.updates = std::move(updates);
  return config;
}

// An enabled entry whose v2.5.0 is newer than the running v2.4.0; `url` can be missing to test an
// offer without an address.
UpdateInfo newer_entry(std::optional<std::string> url) {
  UpdateInfo entry;
  entry.enable = true;
  entry.latest = "v2.5.0";
  entry.url = std::move(url);
  return entry;
}

// Read once from the path the build passes as TARVOK_INSTALLER_STUB, then shared by every test
// through the function-local static.
const std::string& installer_bytes() {
  static const std::string bytes = read_text(TARVOK_INSTALLER_STUB);
  return bytes;
}

// An ELF file header with its two tables placed as given, padded with zeros to `size` bytes.
struct ElfShape {
  // Field order matters: the cases fill these by position, as in {is64, big_endian, phoff, phnum,
  // shoff, shnum, size, segment_type, segment_offset, segment_file_size, phentsize}.
  bool is64 = true;
  bool big_endian = false;
  std::uint64_t phoff = 0;
  std::uint16_t phnum = 0;
  std::uint64_t shoff = 0;
  std::uint16_t shnum = 0;
  std::size_t size = 0;
  // Written into the first program header when phnum > 0.
  std::uint32_t segment_type = 0;
  std::uint64_t segment_offset = 0;
  std::uint64_t segment_file_size = 0;
  std::uint16_t phentsize = 0;  // 0: the standard size
};

std::string elf_file(const ElfShape& shape) {
  // At least 16 bytes, so the identification bytes can be written even when `size` is smaller; the
  // final resize cuts back to `size`.
  std::string out(std::max<std::size_t>(shape.size, 16), '\0');
  const auto put = [&](std::size_t at, std::uint64_t value, std::size_t width) {
    // Comparing `at` first keeps `out.size() - at` from wrapping; an offset near 2^64 is simply
    // not written.
    if (at > out.size() || width > out.size() - at) return;  // far offsets stay unwritten
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t shift = 8 * (shape.big_endian ? width - 1 - i : i);
      out[at + i] = static_cast<char>((value >> shift) & 0xFF);
    }
  };
  out.replace(0, 4,
              "\x7f"
              "ELF");
  // ELF identification: byte 4 is 2 for 64-bit and 1 for 32-bit, byte 5 is 2 for big-endian and 1
  // for little-endian.
  out[4] = shape.is64 ? 2 : 1;
  out[5] = shape.big_endian ? 2 : 1;
  // Offsets of e_phoff, e_shoff, e_phentsize, e_phnum, e_shentsize, e_shnum.
  using Fields = std::array<std::size_t, 6>;
  const Fields at = shape.is64 ? Fields{0x20, 0x28, 0x36, 0x38, 0x3A, 0x3C}
                               : Fields{0x1C, 0x20, 0x2A, 0x2C, 0x2E, 0x30};
  const std::size_t width = shape.is64 ? 8 : 4;
  put(at[0], shape.phoff, width);
  put(at[1], shape.shoff, width);
  // Standard entry sizes are 56 and 32 bytes for program headers, and 64 and 40 (written next) for
  // section headers.
  put(at[2], shape.phentsize != 0 ? shape.phentsize : (shape.is64 ? 56 : 32), 2);
  put(at[3], shape.phnum, 2);
  put(at[4], shape.is64 ? 64 : 40, 2);
  put(at[5], shape.shnum, 2);
  if (shape.phnum > 0) {
    // p_type, then p_offset and p_filesz at their places in either class.
    put(shape.phoff, shape.segment_type, 4);
    put(shape.phoff + (shape.is64 ? 8 : 4), shape.segment_offset, width);
    put(shape.phoff + (shape.is64 ? 32 : 16), shape.segment_file_size, width);
  }
  // This can cut into the header: a size of 40 ends a 64-bit header before its e_shoff at 0x28.
  out.resize(shape.size);
  return out;
}

// The test installer cut right after its program headers, its section table dropped: what a
// download that broke off looks like once nothing points past the end any more.
std::string stub_cut_after_program_headers() {
  // Reads e_phoff at 0x20 and e_phentsize times e_phnum as little-endian values. Their sum is
  // where the program table ends, and the file is cut there. e_shoff and e_shnum are then zeroed,
  // so the checker can only refuse the file because of what the program headers describe.
  std::string bytes = installer_bytes();
  EXPECT_EQ(bytes[4], 2);  // 64-bit little-endian
  const auto number = [&](std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      value |= std::uint64_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
    }
    return value;
  };
  const std::uint64_t end = number(0x20, 8) + number(0x36, 2) * number(0x38, 2);
  bytes.resize(end);
  std::fill_n(bytes.begin() + 0x28, 8, '\0');  // e_shoff
  std::fill_n(bytes.begin() + 0x3C, 2, '\0');  // e_shnum
  return bytes;
}

// Worked ends: a 64-bit program table at 64 with one 56-byte entry ends at 120, so 120 bytes
// passes and 119 fails. Two 64-byte section entries at 120 end at 248. In 32-bit, 52 + 2×32 = 116
// and 116 + 40 = 156. A section count of 0 with e_shoff set means the real count is in entry 0,
// which lies past 128. A type-1 (PT_LOAD) segment at 120 of 280 bytes ends at 400 exactly, while
// type 4 is not loaded, so its 9999 bytes are ignored. A 16-byte phentsize is too small to hold a
// segment entry.
TEST(InstallerCheck, AnElfWhoseHeaderTablesLiePastItsEndIsRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    bool complete;
  };
  const std::string& stub = installer_bytes();
  const std::vector<Case> cases = {
      {"the test installer", stub, true},
      {"the test installer cut in half", stub.substr(0, stub.size() / 2), false},
      {"program table ends at the end", elf_file({true, false, 64, 1, 0, 0, 120}), true},
      {"program table one byte past", elf_file({true, false, 64, 1, 0, 0, 119}), false},
      {"big-endian, section table inside", elf_file({true, true, 64, 1, 120, 2, 248}), true},
      {"big-endian, section table past", elf_file({true, true, 64, 1, 120, 2, 247}), false},
      {"32-bit, both tables inside", elf_file({false, false, 52, 2, 116, 1, 156}), true},
      {"32-bit, section table past", elf_file({false, false, 52, 2, 116, 1, 155}), false},
      {"section count in entry 0, entry 0 past", elf_file({true, false, 0, 0, 200, 0, 128}), false},
      {"offset near the top of 64 bits",
       elf_file({true, false, ~std::uint64_t{0} - 8, 1, 0, 0, 64}), false},
      {"header cut short", elf_file({true, false, 0, 0, 0, 0, 40}), false},
      {"unknown class",
       [] {
         std::string b = elf_file({true, false, 0, 0, 0, 0, 64});
         b[4] = 3;
         return b;
       }(),
       false},
      {"not an ELF", "MZ" + std::string(200, '\0'), false},
      {"the test installer cut after its program headers", stub_cut_after_program_headers(), false},
      {"loaded segment ends at the end", elf_file({true, false, 64, 1, 0, 0, 400, 1, 120, 280}),
       true},
      {"loaded segment one byte past", elf_file({true, false, 64, 1, 0, 0, 400, 1, 120, 281}),
       false},
      {"segment past the end but not loaded",
       elf_file({true, false, 64, 1, 0, 0, 400, 4, 120, 9999}), true},
      {"32-bit loaded segment past", elf_file({false, false, 52, 1, 0, 0, 200, 1, 84, 117}), false},
      {"big-endian loaded segment offset past", elf_file({true, true, 64, 1, 0, 0, 400, 1, 401, 0}),
       false},
      {"program header entries too small to hold a segment",
       elf_file({true, false, 64, 1, 0, 0, 400, 1, 120, 10, 16}), false},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes the same name; the checker reads through a descriptor, not a path.
    const fs::path file = dir.put("candidate", Bytes(c.bytes.begin(), c.bytes.end()));
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(update::is_complete_elf(fd), c.complete);
    ::close(fd);
  }
}

// The application with the update commands, the installer folder in a temporary home and a
// loopback peer serving the download.
struct UpdateRig {
  // Without `own_folder` the installer goes where the program puts it, under the cache folder.
  explicit UpdateRig(bool loopback_http = true,
                     std::uint64_t max_bytes = update::kMaxInstallerBytes, bool own_folder = true) {
    // Without own_folder, options.folder keeps the default under the cache folder.
    if (own_folder) options.folder = home.path() / "cache" / "tarvok-update";
    // Needed for the peer, which serves plain HTTP on 127.0.0.1.
    options.allow_loopback_http = loopback_http;
    options.max_bytes = max_bytes;
    update::register_update_commands(app.dispatcher, options);
  }

  // A configuration whose entry offers `url`, and check_update run on it, as the page does
  // before it downloads.
  Result<Json> check(std::optional<std::string> url) {
    *app.state.remote_config.write() =
        config_with({{std::string(update::kClientUpdateKey), newer_entry(std::move(url))}});
    // check_update records the offered address; download_update later refuses any other address.
    return app.call("check_update");
  }
  // Goes straight to download_update, so a test can try an address the last check did not offer.
  Result<Json> download_url(const std::string& url, const std::string& version = "v2.5.0") {
    return app.call("download_update", {{"url", url}, {"version", version}});
  }
  // Offers the peer's `path`, then downloads it.
  Result<Json> download(const std::string& path, const std::string& version = "v2.5.0") {
    // A refused offer fails here, before the download is even tried.
    auto offered = check(peer.url(path));
    EXPECT_TRUE(offered && offered->at("oneClick") == true);
    return download_url(peer.url(path), version);
  }
  fs::path folder() const { return home.path() / "cache" / "tarvok-update"; }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error-code overload leaves the list empty when the folder does not exist instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path().filename());
    return out;
  }
  std::vector<Json> progress() {
    // Syncing first makes sure every event the finished download queued is in the list.
    app.shell.sync();
    std::vector<Json> out;
    for (const auto& e : app.shell.events()) {
      if (e.event == update::kProgressEvent) out.push_back(e.payload);
    }
    return out;
  }

  test::TempDir home;
  HttpPeer peer;
  Rig app{Rig::None};
  update::UpdateOptions options = update::default_update_options();
};

// Two chunks, each with its hex length, then the closing zero chunk. There is no Content-Length,
// so the client cannot know the total; a 10-byte body becomes chunks of 5 and 5.
Reply chunked(const std::string& body) {
  const std::size_t half = body.size() / 2;
  Reply reply;
  reply.headers = {{"Transfer-Encoding", "chunked"}};
  reply.body = fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", half, body.substr(0, half),
                           body.size() - half, body.substr(half));
  return reply;
}

// Without `location` no Location header is sent, giving a redirect status that cannot be followed.
Reply redirect(std::uint16_t status, std::optional<std::string> location) {
  Reply reply = Reply::text(status, "moved");
  if (location) reply.headers.emplace_back("Location", *location);
  return reply;
}

// A disabled entry gives no info, but its min_version v2.4.1 above the running version still
// blocks. An entry at the same version, with its minimum met, gives no info and does not block.
// oneClick depends only on this client's entry having an acceptable address, so it stays true even
// without info and is false when only another system's entry exists.
TEST(CheckUpdate, InfoAndBlockedFromThisClientsEntry) {
  UpdateInfo newer;
  newer.enable = true;
  newer.latest = "v2.5.0";
  newer.url = "https://dl.test/setup";
  UpdateInfo disabled_but_required = newer;
  disabled_but_required.enable = false;
  disabled_but_required.min_version = "v2.4.1";
  UpdateInfo same = newer;
  same.latest = "v2.4.0";
  same.min_version = "v2.4.0";
  const std::string key(update::kClientUpdateKey);
  struct Case {
    const char* name;
    std::map<std::string, UpdateInfo> updates;
    bool info;
    bool blocked;
    bool one_click;
  };
  const std::vector<Case> cases = {
      {"newer and enabled", {{key, newer}}, true, false, true},
      {"disabled entry still blocks", {{key, disabled_but_required}}, false, true, true},
      {"same version, minimum met", {{key, same}}, false, false, true},
      {"only another system's entry", {{"tarvok_client_gui_windows", newer}}, false, false, false},
      {"no entries", {}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig;
    *rig.app.state.remote_config.write() = config_with(c.updates);
    auto status = rig.app.call("check_update");
    ASSERT_TRUE(status) << status.error().text();
    if (c.info) {
      EXPECT_EQ(status->at("info"), update_info_json(c.updates.at(key)));
    } else {
      EXPECT_TRUE(status->at("info").is_null());
    }
    EXPECT_EQ(status->at("blocked"), c.blocked);
    EXPECT_EQ(status->at("current"), "v2.4.0");
    EXPECT_EQ(status->at("oneClick"), c.one_click);
    EXPECT_EQ(status->at("downloadPage"), "https://dl.test/download");
  }
  // Without a remote configuration the command fails instead of reporting nothing to update.
  UpdateRig rig;
  auto status = rig.app.call("check_update");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "config not loaded");
}

// The download's refusal and check_update's oneClick follow one rule, so an address the download
// would refuse sends the user to the download page instead of a dead end.
TEST(DownloadUpdate, OnlyHttpsAddressesAreOfferedAndFetched) {
  {
    // Loopback HTTP is off, as in the shipped program.
    UpdateRig product_rules(false);
    // Refused: an upper-case scheme, ftp, an empty address, plain http, the loopback peer and no
    // address at all.
    const std::vector<std::optional<std::string>> refused = {
        "HTTPS://dl.test/setup",          "ftp://dl.test/setup", "", "http://dl.test/setup",
        product_rules.peer.url("/setup"), std::nullopt,
    };
    for (const std::optional<std::string>& url : refused) {
      SCOPED_TRACE(url.value_or("(no url)"));
      auto status = product_rules.check(url);
      ASSERT_TRUE(status) << status.error().text();
      EXPECT_FALSE(status->at("info").is_null());
      EXPECT_EQ(status->at("oneClick"), false);
      EXPECT_EQ(status->at("downloadPage"), "https://dl.test/download");
      // The download applies the same rule: it refuses before any request and leaves the
      // downloading flag unset.
      auto answer = product_rules.download_url(url.value_or(""));
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text(), "更新地址无效");
      EXPECT_FALSE(product_rules.app.state.update_downloading.load());
    }
    // None of the refused addresses reached the peer.
    EXPECT_EQ(product_rules.peer.request_count(), 0u);

    auto https = product_rules.check("https://dl.test/setup");
    ASSERT_TRUE(https);
    EXPECT_EQ(https->at("oneClick"), true);
  }
  // The test-only option widens the same rule to 127.0.0.1.
  UpdateRig loopback;
  auto local = loopback.check(loopback.peer.url("/setup"));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->at("oneClick"), true);
}

// Before any check, nothing is offered. After the check, only the exact address is accepted:
// another path, an added query or a trailing slash are each refused with the same text.
TEST(DownloadUpdate, OnlyTheAddressTheLastCheckOfferedIsFetched) {
  UpdateRig rig;
  const std::string setup = rig.peer.url("/setup");
  const std::string refusal = "下载更新失败：下载地址与检查更新的结果不一致";
  auto unchecked = rig.download_url(setup);
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().text(), refusal);

  ASSERT_TRUE(rig.check(setup));
  for (const std::string& other : {rig.peer.url("/other"), setup + "?x", setup + "/"}) {
    SCOPED_TRACE(other);
    auto answer = rig.download_url(other);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), refusal);
  }
  // A later check that offers nothing withdraws the earlier offer.
  UpdateInfo current = newer_entry(setup);
  // v2.4.0 is not newer, so this check offers nothing and withdraws the earlier offer.
  current.latest = "v2.4.0";
  *rig.app.state.remote_config.write() =
      config_with({{std::string(update::kClientUpdateKey), current}});
  ASSERT_TRUE(rig.app.call("check_update"));
  auto withdrawn = rig.download_url(setup);
  ASSERT_FALSE(withdrawn);
  EXPECT_EQ(withdrawn.error().text(), refusal);
  EXPECT_EQ(rig.peer.request_count(), 0u);
  EXPECT_FALSE(rig.app.state.update_downloading.load());
}

// Progress must strictly increase per piece and carry the Content-Length as total, ending at the
// full size. Only the final file remains, with no part file. Both it and its folder have mode
// 0700, and the state keeps its path and version with the downloading flag cleared.
TEST(DownloadUpdate, InstallerLandsPrivateWithProgressPerPiece) {
  UpdateRig rig;
  rig.peer.push(Reply::text(200, installer_bytes()));
  auto answer = rig.download("/setup");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, nullptr);

  const std::vector<Json> progress = rig.progress();
  ASSERT_FALSE(progress.empty());
  std::uint64_t last = 0;
  for (const Json& p : progress) {
    EXPECT_GT(p.at("downloaded").get<std::uint64_t>(), last);
    last = p.at("downloaded");
    EXPECT_EQ(p.at("total"), installer_bytes().size());
  }
  EXPECT_EQ(last, installer_bytes().size());

  const fs::path installer = rig.folder() / "Tarvok_update_setup";
  EXPECT_EQ(rig.files(), std::vector<std::string>{"Tarvok_update_setup"});
  EXPECT_EQ(read_text(installer), installer_bytes());
  struct stat info {};
  ASSERT_EQ(::stat(installer.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(rig.folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto kept = rig.app.state.downloaded_update.get();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->path, installer);
  EXPECT_EQ(kept->version, "v2.5.0");
  EXPECT_FALSE(rig.app.state.update_downloading.load());
}

// A chunked body gives a null total in every progress event, yet the last event still counts every
// byte.
TEST(DownloadUpdate, ChunkedBodyReportsNoTotal) {
  UpdateRig rig;
  rig.peer.push(chunked(installer_bytes()));
  auto answer = rig.download("/setup");
  ASSERT_TRUE(answer) << answer.error().text();
  const std::vector<Json> progress = rig.progress();
  ASSERT_FALSE(progress.empty());
  for (const Json& p : progress) EXPECT_TRUE(p.at("total").is_null());
  EXPECT_EQ(progress.back().at("downloaded"), installer_bytes().size());
}

TEST(DownloadUpdate, FollowsUpToTenRedirectsUnderTheSameRule) {
  UpdateRig rig;
  // /hop/N redirects N times (relative and absolute Locations, each redirect status) before the
  // installer.
  rig.peer.set_handler([&rig](const RecordedRequest& request) {
    const std::string_view target = request.target;
    if (target == "/away") return redirect(302, "http://dl.test/setup");
    if (target == "/nowhere") return redirect(302, std::nullopt);
    if (!target.starts_with("/hop/")) return Reply::text(404, "");
    const int left = std::stoi(std::string(target.substr(5)));
    if (left == 0) return Reply::text(200, installer_bytes());
    const std::uint16_t codes[] = {301, 302, 303, 307, 308};
    const std::string next = fmt::format("/hop/{}", left - 1);
    return redirect(codes[left % 5], left % 2 == 0 ? next : rig.peer.url(next));
  });
  struct Case {
    const char* path;
    std::size_t requests;
    std::string error;  // empty: the installer arrives
  };
  // /hop/10 takes the first request plus ten followed redirects, 11 in all, and is accepted.
  // /hop/11 is refused at its eleventh redirect, also after 11 requests. /away points to plain
  // http and is refused under the same address rule. /nowhere is a 302 without Location, so its
  // status becomes the error.
  const std::vector<Case> cases = {
      {"/hop/10", 11, ""},
      {"/hop/11", 11, "下载更新失败：重定向次数过多（超过 10 次）"},
      {"/away", 1, "下载更新失败：重定向地址无效"},
      {"/nowhere", 1, "下载更新失败：HTTP 302 Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t before = rig.peer.request_count();
    auto answer = rig.download(c.path);
    EXPECT_EQ(rig.peer.request_count() - before, c.requests);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_TRUE(read_text(rig.folder() / "Tarvok_update_setup") == installer_bytes());
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text(), c.error);
    }
    // The installer of the first case only; no part file is left behind.
    EXPECT_EQ(rig.files(), std::vector<std::string>{"Tarvok_update_setup"});
  }
}

// `big` is 1 << 20 | 1 = 1,048,577 bytes, one byte over a 1 MiB cap. A body exactly at the cap is
// accepted. A Content-Length above it is refused up front, and a chunked body is refused while it
// arrives. A cap in whole MiB is worded in MiB. No progress event ever reports more than the cap.
TEST(DownloadUpdate, ABodyAboveTheCapIsRefusedAsItArrives) {
  const std::string& bytes = installer_bytes();
  const std::string big(1u << 20 | 1u, 'x');
  struct Case {
    const char* name;
    std::uint64_t cap;
    Reply reply;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"exactly the cap", bytes.size(), Reply::text(200, bytes), ""},
      {"announced above the cap", bytes.size() - 1, Reply::text(200, bytes),
       fmt::format("下载更新失败：更新包超过 {} 字节的上限", bytes.size() - 1)},
      {"chunked past the cap", bytes.size() - 1, chunked(bytes),
       fmt::format("下载更新失败：更新包超过 {} 字节的上限", bytes.size() - 1)},
      {"a cap in whole MiB", 1u << 20, chunked(big), "下载更新失败：更新包超过 1 MiB 的上限"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig(true, c.cap);
    rig.peer.push(c.reply);
    auto answer = rig.download("/setup");
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().text();
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), c.error);
    EXPECT_TRUE(rig.files().empty());
    for (const Json& p : rig.progress()) EXPECT_LE(p.at("downloaded").get<std::uint64_t>(), c.cap);
  }
  // The default cap is 512 MiB.
  EXPECT_EQ(update::kMaxInstallerBytes, 512u << 20);
}

// Another instance of the program downloads into the same folder: neither may take the other's
// unfinished file for its own.
TEST(DownloadUpdate, TwoDownloadsIntoOneFolderKeepTheirOwnFiles) {
  UpdateRig rig;
  // The bodies differ only in their last 16 bytes, so each finished file shows which download
  // wrote it.
  const std::string first = installer_bytes() + std::string(16, 'A');
  const std::string second = installer_bytes() + std::string(16, 'B');
  Reply a = Reply::text(200, first);
  // The Gate holds the body until released, so both downloads are in progress at once.
  a.before_body = std::make_shared<Gate>();
  Reply b = Reply::text(200, second);
  b.before_body = std::make_shared<Gate>();
  rig.peer.set_handler(
      [&](const RecordedRequest& request) { return request.target == "/a" ? a : b; });
  // fetch_installer is called directly on two threads, so the one-download refusal of
  // download_update does not get in the way.
  auto fetch = [&rig](const std::string& path) {
    return std::async(std::launch::async, [&rig, path] {
      return update::fetch_installer(rig.app.shell, rig.options, rig.peer.url(path));
    });
  };
  auto first_run = fetch("/a");
  // Both requests have arrived before either body is sent, so both part files exist side by side.
  ASSERT_TRUE(rig.peer.wait_for_requests(1));
  auto second_run = fetch("/b");
  ASSERT_TRUE(rig.peer.wait_for_requests(2));

  a.before_body->release();
  auto first_done = first_run.get();
  ASSERT_TRUE(first_done) << first_done.error().text();
  EXPECT_TRUE(read_text(first_done->path) == first);  // not the other download's file
  b.before_body->release();
  auto second_done = second_run.get();
  ASSERT_TRUE(second_done) << second_done.error().text();
  EXPECT_TRUE(read_text(second_done->path) == second);
  // Each download renamed its own file into the final name, which the second one took over.
  EXPECT_EQ(rig.files(), std::vector<std::string>{"Tarvok_update_setup"});
}

// The update folder is shared by every data folder of the user: a start removes what ended
// downloads left, never a file a running download (here or in another program) writes.
TEST(DownloadUpdate, AStartRemovesOnlyThePartFilesNoDownloadHolds) {
  UpdateRig rig;
  // A missing folder counts zero removals and is not created.
  EXPECT_EQ(update::remove_abandoned_downloads(rig.options), 0u);
  EXPECT_FALSE(fs::exists(rig.folder()));  // not made just to be cleaned

  Reply held = Reply::text(200, installer_bytes());
  held.before_body = std::make_shared<Gate>();
  rig.peer.push(held);
  auto running = std::async(std::launch::async, [&rig] { return rig.download("/setup"); });
  ASSERT_TRUE(rig.peer.wait_for_requests(1));
  // The running download's part file is the only file so far.
  std::vector<std::string> downloading = rig.files();
  ASSERT_EQ(downloading.size(), 1u);

  const auto put = [&](const std::string& name) {
    write_text(rig.folder() / name, "left");
    return rig.folder() / name;
  };
  // Only this one is removed. It fits the name pattern, is a regular file and has no lock. The
  // locked part file, the final installer, notes.part, the name without a middle part and the link
  // (whose target stays) all remain.
  put("Tarvok_update_setup.abc123.part");  // an ended download's
  const fs::path other = put("Tarvok_update_setup.def456.part");
  const int other_program = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
  // The flock stands in for a download running in another program.
  ASSERT_EQ(::flock(other_program, LOCK_EX), 0);
  put("Tarvok_update_setup");
  put("notes.part");
  put("Tarvok_update_setup.part");
  write_text(rig.home.path() / "target.part", "kept");
  fs::create_symlink(rig.home.path() / "target.part",
                     rig.folder() / "Tarvok_update_setup.lnk.part");

  EXPECT_EQ(update::remove_abandoned_downloads(rig.options), 1u);
  std::vector<std::string> expected = {
      downloading[0], "Tarvok_update_setup.def456.part", "Tarvok_update_setup",
      "notes.part",   "Tarvok_update_setup.part",        "Tarvok_update_setup.lnk.part"};
  std::vector<std::string> left = rig.files();
  std::sort(expected.begin(), expected.end());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(read_text(rig.home.path() / "target.part"), "kept");

  // The held download finishes after the cleanup and still completes its installer.
  held.before_body->release();
  auto answer = running.get();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(read_text(rig.folder() / "Tarvok_update_setup"), installer_bytes());

  // Once the other program has ended, its file goes too.
  ::close(other_program);
  // With the lock gone, the other file now counts as abandoned.
  EXPECT_EQ(update::remove_abandoned_downloads(rig.options), 1u);
  EXPECT_FALSE(fs::exists(other));
}

TEST(DownloadUpdate, FailuresKeepNoInstallerAndClearTheFlag) {
  Reply cut = Reply::text(200, installer_bytes());
  cut.mode = Reply::Mode::ShortBody;
  Reply until_close = Reply::text(200, installer_bytes());
  until_close.mode = Reply::Mode::UntilClose;
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // whole text, or its start when it ends with "："
  };
  // Bodies that are not a complete installer give the invalid-installer text, and that includes
  // status 299 with an empty body. Other statuses give their HTTP line, with an unknown reason for
  // 599. A cut body or a dropped connection gives only the prefix, and a body that ends with the
  // connection is refused because its length cannot be confirmed.
  const std::vector<Case> cases = {
      {"HTML page", Reply::text(200, "<html>login</html>"),
       "下载的文件不是有效的安装包，请检查更新地址"},
      {"empty body", Reply::text(200, ""), "下载的文件不是有效的安装包，请检查更新地址"},
      {"body cut short", cut, "下载更新失败："},
      {"not found",
       Reply::text(404,
                   "\x7f"
                   "ELF"),
       "下载更新失败：HTTP 404 Not Found"},
      {"odd status", Reply::text(299, ""), "下载的文件不是有效的安装包，请检查更新地址"},
      {"unknown status", Reply::text(599, ""), "下载更新失败：HTTP 599 <unknown status code>"},
      {"dropped", Reply::drop(), "下载更新失败："},
      {"no length, ended by closing", until_close,
       "下载更新失败：服务器没有给出更新包的长度，无法确认下载完整"},
      {"ELF whose tables lie past its end",
       Reply::text(200, installer_bytes().substr(0, installer_bytes().size() / 2)),
       "下载的文件不是有效的安装包，请检查更新地址"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig;
    const app::DownloadedUpdate earlier{"/earlier/installer", "v2.4.9", 0, {}};
    // An earlier accepted installer must survive a failed download.
    rig.app.state.downloaded_update.exchange(earlier);
    rig.peer.push(c.reply);
    auto answer = rig.download("/setup");
    ASSERT_FALSE(answer);
    // Texts that end with the full-width colon are checked as prefixes only.
    if (c.error.ends_with("：")) {
      EXPECT_TRUE(answer.error().text().starts_with(c.error)) << answer.error().text();
    } else {
      EXPECT_EQ(answer.error().text(), c.error);
    }
    EXPECT_TRUE(rig.files().empty());
    EXPECT_EQ(rig.app.state.downloaded_update.get()->path, earlier.path);
    EXPECT_FALSE(rig.app.state.update_downloading.load());
  }
}

// While the held download runs, a second one is refused with the busy text, without a request. The
// flag stays set until the first finishes, and the kept version is the first one's.
TEST(DownloadUpdate, ASecondDownloadIsRefusedWhileOneRuns) {
  UpdateRig rig;
  Reply held = Reply::text(200, installer_bytes());
  held.before_body = std::make_shared<Gate>();
  rig.peer.push(held);
  auto first = std::async(std::launch::async, [&rig] { return rig.download("/setup"); });
  ASSERT_TRUE(rig.peer.wait_for_requests(1));
  auto second = rig.download("/other", "v2.6.0");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "更新包正在下载，请稍候");
  EXPECT_TRUE(rig.app.state.update_downloading.load());
  held.before_body->release();
  auto answer = first.get();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_FALSE(rig.app.state.update_downloading.load());
  EXPECT_EQ(rig.app.state.downloaded_update.get()->version, "v2.5.0");
  EXPECT_EQ(rig.peer.request_count(), 1u);
}

// A folder that is a link is refused before any request is made.
TEST(DownloadUpdate, RefusesAFolderThatIsALink) {
  UpdateRig rig;
  fs::create_directories(rig.home.path() / "elsewhere");
  fs::create_directories(rig.folder().parent_path());
  fs::create_directory_symlink(rig.home.path() / "elsewhere", rig.folder());
  auto answer = rig.download("/setup");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text().starts_with("创建更新目录失败：")) << answer.error().text();
  EXPECT_EQ(rig.peer.request_count(), 0u);
}

// The folder under the cache folder is reached through the cache folder's descriptor; the
// refusal names it as the user knows it.
TEST(DownloadUpdate, ARefusedFolderInTheCacheIsNamedAsTheUserKnowsIt) {
  // With own_folder off, the folder comes from XDG_CACHE_HOME.
  UpdateRig rig(true, update::kMaxInstallerBytes, false);
  const fs::path cache = rig.home.path() / "xdg-cache";
  const fs::path folder = cache / "Tarvok" / "tarvok-update";
  fs::create_directories(folder.parent_path());
  // With mode 0700 on the parent, the link is the only thing wrong on this path.
  fs::permissions(folder.parent_path(), fs::perms::owner_all);
  fs::create_directories(rig.home.path() / "elsewhere");
  fs::create_directory_symlink(rig.home.path() / "elsewhere", folder);
  const char* before = std::getenv("XDG_CACHE_HOME");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  auto answer = rig.download("/setup");
  // The variable is restored before any assertion, so a failing ASSERT cannot leave it set for
  // later tests.
  if (saved) {
    ::setenv("XDG_CACHE_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "创建更新目录失败：" + folder.string() +
                                       " 不是当前用户私有的目录（是链接、不是目录或属于其他用户）");
  EXPECT_EQ(rig.peer.request_count(), 0u);
}

// The test installer writes its arguments, one per line, to a marker file. The command answers
// null, and the shell then exits with status 0.
TEST(InstallUpdate, StartsTheInstallerThenAsksToExit) {
  UpdateRig rig;
  rig.peer.push(Reply::text(200, installer_bytes()));
  ASSERT_TRUE(rig.download("/setup"));
  const fs::path marker = rig.folder() / "Tarvok_update_setup.ran";

  auto answer = rig.app.call("install_update");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, nullptr);
  EXPECT_TRUE(eventually([&] { return read_text(marker) == "/S\n/UPDATE\n/R\n"; }));
  EXPECT_EQ(rig.app.shell.wait_for_exit(), 0);
  // The installer was handed over; a second install has nothing to start (called directly: the
  // shell's queue has ended with the exit).
  Status again = update::install_update(rig.app.state);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "更新包尚未下载");
}

// The installer restarts the program on this folder: first no new run, then the end of the
// write that has begun, then the folder let go, and only then the installer.
TEST(InstallUpdate, LetsBegunWritesEndAndTheFolderGoBeforeTheInstallerStarts) {
  UpdateRig rig;
  rig.peer.push(Reply::text(200, installer_bytes()));
  ASSERT_TRUE(rig.download("/setup"));
  const fs::path marker = rig.folder() / "Tarvok_update_setup.ran";
  // A write pass that has already entered stands for a file being signed when the install is asked
  // for.
  app::SignRuns& runs = rig.app.state.sign_runs;
  std::optional<EntryGate::Pass> write = runs.writes()->enter();
  std::atomic<int> released{0};
  std::atomic<bool> released_in_order{false};
  // At hand-over, no write may be inside and the installer must not have started yet.
  rig.app.state.folder_hand_over.release = [&] {
    released_in_order = runs.writes()->inside() == 0 && !fs::exists(marker);
    ++released;
  };

  auto answer = std::async(std::launch::async, [&] { return rig.app.call("install_update"); });
  // The gate is held, so no new write can enter, while the begun write keeps the command waiting.
  ASSERT_TRUE(eventually([&] { return runs.writes()->held(); }));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(released, 0);
  // Ending the write lets the hand-over and then the installer go ahead.
  write.reset();
  auto answered = answer.get();
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(released_in_order);
  EXPECT_TRUE(eventually([&] { return read_text(marker) == "/S\n/UPDATE\n/R\n"; }));
  EXPECT_EQ(rig.app.shell.wait_for_exit(), 0);
}

// What a download accepted for `path`, as download_update records it.
app::DownloadedUpdate checked(const fs::path& path) {
  // Size 0 and an empty hash stay as they are when the file cannot be opened, as in the "file
  // gone" case.
  app::DownloadedUpdate update{path, "v2.5.0", 0, {}};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return update;
  auto identity = update::installer_identity(fd);
  ::close(fd);
  if (identity) {
    update.size = identity->size;
    update.sha256 = identity->sha256;
  }
  return update;
}

TEST(InstallUpdate, AFailedStartForgetsTheInstaller) {
  UpdateRig rig;
  const fs::path not_runnable = rig.home.path() / "setup";
  write_text(not_runnable, installer_bytes());
  fs::permissions(not_runnable, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    fs::path path;
    std::string error;
    bool handed_over;
  };
  // A missing file fails before the folder is given up. A 0600 file is given up, fails to start
  // with the no-access text, and is taken back.
  const std::vector<Case> cases = {
      {"file gone", rig.home.path() / "gone", "更新包不存在，请重新下载", false},
      {"cannot be started", not_runnable, "启动安装程序失败：没有访问权限", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int released = 0;
    int stayed = 0;
    // The braces fill the release callback, then the stay callback.
    rig.app.state.folder_hand_over = {[&] { ++released; }, [&] { ++stayed; }};
    rig.app.state.downloaded_update.exchange(checked(c.path));
    auto answer = rig.app.call("install_update");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), c.error);
    // A start that failed gave the folder up and takes it back, showing the window; the program
    // signs again.
    EXPECT_EQ(released, c.handed_over ? 1 : 0);
    EXPECT_EQ(stayed, released);
    // Signing can enter again, and the installer is forgotten, so a second install reports nothing
    // downloaded.
    EXPECT_TRUE(rig.app.state.sign_runs.enter());
    auto again = rig.app.call("install_update");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "更新包尚未下载");
  }
  // No failed start asked the shell to exit.
  EXPECT_FALSE(rig.app.shell.exit_status());
}

// A file that reaches its write while the installer's start waits for a begun one is held, not
// failed: when the installer cannot start, the program stays and that file is written.
TEST(InstallUpdate, AWriteHeldForAFailedStartGoesOn) {
  UpdateRig rig;
  const fs::path not_runnable = rig.home.path() / "setup";
  write_text(not_runnable, installer_bytes());
  fs::permissions(not_runnable, fs::perms::owner_read | fs::perms::owner_write);
  rig.app.state.downloaded_update.exchange(checked(not_runnable));
  const std::shared_ptr<EntryGate>& writes = rig.app.state.sign_runs.writes();
  // A begun write makes the start wait at the gate.
  std::optional<EntryGate::Pass> begun = writes->enter();

  auto answer = std::async(std::launch::async, [&] { return rig.app.call("install_update"); });
  ASSERT_TRUE(eventually([&] { return writes->held(); }));
  // A write that arrives while the gate is held blocks instead of failing.
  auto later = std::async(std::launch::async, [&] { return writes->enter().has_value(); });
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Once the begun write ends, the start fails, the gate opens and the waiting write gets in.
  begun.reset();
  auto answered = answer.get();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().text(), "启动安装程序失败：没有访问权限");
  EXPECT_TRUE(later.get());
  EXPECT_FALSE(writes->held());
  EXPECT_FALSE(rig.app.shell.exit_status());
}

// Programs of the user's other data folders download under the same name: an installer that
// another download replaced after this one's check is not started.
TEST(InstallUpdate, AnInstallerReplacedAfterItsCheckIsRefused) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> replace;
  };
  // A replacement of another size, and one of the same size with one byte flipped, so the check
  // cannot rest on size alone.
  const std::vector<Case> cases = {
      {"another download renamed over it",
       [](const std::string& bytes) { return bytes + std::string(64, 'B'); }},
      {"same size, one byte changed",
       [](const std::string& bytes) {
         std::string changed = bytes;
         changed[changed.size() / 2] ^= 0x01;
         return changed;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRig rig;
    rig.peer.push(Reply::text(200, installer_bytes()));
    ASSERT_TRUE(rig.download("/setup"));
    const fs::path installer = rig.folder() / "Tarvok_update_setup";
    const fs::path other = rig.folder() / "other-download";
    write_text(other, c.replace(installer_bytes()));
    // Owner-all mode makes the replacement startable, so only the identity check can refuse it.
    fs::permissions(other, fs::perms::owner_all);
    fs::rename(other, installer);

    auto answer = rig.app.call("install_update");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "更新包已被更改，请重新下载");
    // No marker file means the installer never started, and the program did not ask to exit.
    EXPECT_FALSE(fs::exists(rig.folder() / "Tarvok_update_setup.ran"));
    EXPECT_FALSE(rig.app.shell.exit_status());
  }
}

}  // namespace
}  // namespace tarvok::test
