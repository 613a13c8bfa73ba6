#pragma once

// Which API base URL a network mode ("direct", "cdn", "local") stands for.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "service/remote_config.hpp"

namespace tarvok {

// Where tarvok-devservice answers; the "local" mode needs no remote configuration.
inline constexpr std::string_view kLocalApiUrl = "http://127.0.0.1:5093/v1";

// `loaded_links` is asked only for modes other than "local" and answers the links of the loaded
// remote configuration, or none before it has loaded. Modes compare exactly; an unknown one
// warns and takes the direct link.
Result<std::string> api_base_url(std::string_view network,
                                 const std::function<std::optional<Links>()>& loaded_links);

}  // namespace tarvok
