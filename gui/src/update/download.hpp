#pragma once

// Fetching the installer of a newer version into a private folder and starting it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "base/error.hpp"
#include "net/http_client.hpp"
#include "shell/shell.hpp"
#include "update/installer_check.hpp"

namespace tarvok::update {

inline constexpr std::string_view kProgressEvent = "update-download-progress";
inline constexpr std::string_view kInstallerName = "Tarvok_update_setup";
inline constexpr std::string_view kUpdateFolderName = "tarvok-update";
// A download in progress: "<installer name>.XXXXXX.part", locked by the program writing it.
inline constexpr std::string_view kPartSuffix = ".part";
// A larger body is refused as it arrives.
inline constexpr std::uint64_t kMaxInstallerBytes = 512ull << 20;
inline constexpr int kMaxRedirects = 10;

struct UpdateOptions {
  // Where the installer lands; empty: "tarvok-update" in the program's private cache folder.
  std::filesystem::path folder;
  // Connecting and stalled transfers are bounded; a slow but moving download is not.
  net::ClientOptions http;
  // Tests serve the installer over plain HTTP from 127.0.0.1; the product accepts https only.
  bool allow_loopback_http = false;
  // Tests lower it so that the cap shows without sending half a gigabyte.
  std::uint64_t max_bytes = kMaxInstallerBytes;
};

UpdateOptions default_update_options();

// The one rule for where an installer may come from, for the first request and every redirect:
// https only (plus http from 127.0.0.1 when the options allow it).
bool download_url_accepted(std::string_view url, const UpdateOptions& options);

struct FetchedInstaller {
  std::filesystem::path path;
  InstallerIdentity identity;  // of the file as it was checked
};

// The fetching half of download_update, without its checks and state: the installer of `url`
// into the folder, checked. Downloads of several programs into one folder may run at once, each
// through a part file of its own; the installer's name is shared, so the last one wins it.
Result<FetchedInstaller> fetch_installer(shell::Shell& shell, const UpdateOptions& options,
                                         const std::string& url);

// Removes the part files that downloads of ended programs left in the update folder; the
// folder is shared by every data folder of the user, so a file another program is still
// writing (it holds a lock on it) stays. Returns how many were removed.
std::size_t remove_abandoned_downloads(const UpdateOptions& options);

// Downloads `url`, which must be the one the last check_update offered, as the installer of
// `version`, one progress event per piece received, following up to ten redirects, and keeps it
// for install_update once it is complete and an ELF executable. One download at a time.
Status download_update(app::AppState& state, shell::Shell& shell, const UpdateOptions& options,
                       const std::string& url, const std::string& version);

// Starts the downloaded installer ("/S" "/UPDATE" "/R") in a session of its own; the caller then
// ends the program. Refused when the file under the installer's name is no longer the
// one the download checked. Before the start no sign run or write begins any more, the writes
// that have begun end and the data folder is let go (it blocks for that); when the installer
// cannot be started the program takes both back and stays. The downloaded installer is
// forgotten whatever happens.
Status install_update(app::AppState& state);

}  // namespace tarvok::update
