/*
 * Maps a network mode to the API base URL. "local" needs no loaded links. "cdn" takes the CDN
 * link, and every other mode takes the direct link.
 */
#include "service/network_mode.hpp"

#include "base/log.hpp"

namespace tarvok {

Result<std::string> api_base_url(std::string_view network,
                                 const std::function<std::optional<Links>()>& loaded_links) {
  if (network == "local") return std::string(kLocalApiUrl);
  const std::optional<Links> links = loaded_links();
  if (!links) return fail("config not loaded");
  std::string link;
  if (network == "cdn") {
    link = links->tarvok_api_cdn;
  } else {
    if (network != "direct") {
      log::warn("tarvok_gui_lib", "未知的 API 模式 {}，回退到 direct", network);
    }
    link = links->tarvok_api;
  }
  // A missing configuration and an empty chosen link each fail with their own message.
  if (link.empty()) return fail("no api url");
  return link;
}

}  // namespace tarvok
