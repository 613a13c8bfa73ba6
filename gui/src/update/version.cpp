/*
 * Compares version texts as lists of numbers and builds check_update's answer for the page.
 * version_numbers drops leading "v"s and, through next_version_number, collects each dot-separated
 * part that reads as an unsigned 32-bit decimal. is_newer_version compares such lists against
 * client_version(). check_update reads the remote configuration, looks up this client's entry and
 * records in the state the one URL download_update may fetch.
 */
#include "update/version.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/version.hpp"

namespace tarvok::update {
namespace {

// One leading "+" is dropped; an empty part, trailing text such as "1-rc" or a value past 32 bits
// such as "4294967296" gives nothing, and the caller skips that part.
std::optional<std::uint32_t> parse_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::vector<std::uint32_t> version_numbers(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::uint32_t> out;
  VersionParts parts(text);
  while (auto n = next_version_number(parts)) out.push_back(*n);
  return out;
}

}  // namespace

// Each pass consumes one part: "1.x.2" yields 1, then skips "x" and yields 2, then nothing. done
// is set once no dot remains, so the last part is read once.
std::optional<std::uint32_t> next_version_number(VersionParts& parts) {
  while (!parts.done) {
    const std::size_t dot = parts.rest.find('.');
    const std::string_view part = parts.rest.substr(0, dot);
    if (dot == std::string_view::npos) {
      parts.done = true;
    } else {
      parts.rest.remove_prefix(dot + 1);
    }
    if (auto n = parse_part(part)) return n;
  }
  return std::nullopt;
}

// Example: "v1.2.10" against "1.2.9" first differs at 10 > 9, so it is newer; "1.2.0" against
// "1.2" is longer with an equal prefix, so it is newer; equal lists give false.
bool is_newer_version(std::string_view candidate) {
  const std::vector<std::uint32_t> theirs = version_numbers(candidate);
  const std::vector<std::uint32_t> ours = version_numbers(client_version());
  for (std::size_t i = 0; i < theirs.size() && i < ours.size(); ++i) {
    if (theirs[i] != ours[i]) return theirs[i] > ours[i];
  }
  return theirs.size() > ours.size();
}

std::string current_version() {
  return fmt::format("v{}", client_version());
}

const UpdateInfo* client_update_entry(const std::map<std::string, UpdateInfo>& updates) {
  auto it = updates.find(std::string(kClientUpdateKey));
  return it == updates.end() ? nullptr : &it->second;
}

Result<nlohmann::ordered_json> check_update(app::AppState& state, const UpdateOptions& options) {
  auto config = state.remote_config.read();
  if (!config->has_value()) {
    state.offered_update_url.take();
    return fail("config not loaded");
  }
  const UpdateInfo* entry = client_update_entry((*config)->updates);
  nlohmann::ordered_json info = nullptr;
  if (entry != nullptr && entry->enable && is_newer_version(entry->latest)) {
    info = update_info_json(*entry);
  }
  const bool blocked =
      entry != nullptr && entry->min_version && is_newer_version(*entry->min_version);
  // Offered for download only when the download would take it; else the page sends the user to
  // the download page.
  const bool one_click =
      entry != nullptr && entry->url && download_url_accepted(*entry->url, options);
  // The slot ends up holding a URL only when an update is offered and one-click applies; otherwise
  // it is set to nothing, replacing any earlier offer.
  state.offered_update_url.exchange(!info.is_null() && one_click ? entry->url : std::nullopt);
  return nlohmann::ordered_json{{"info", std::move(info)},
                                {"blocked", blocked},
                                {"current", current_version()},
                                {"oneClick", one_click},
                                {"downloadPage", (*config)->links.tarvok_download}};
}

}  // namespace tarvok::update
