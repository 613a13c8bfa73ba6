/*
 * Default client options with the whole-exchange timeout cleared.
 */
#include "app/fetch_options.hpp"

namespace tarvok::app {

net::ClientOptions fetch_client_options() {
  net::ClientOptions options;
  options.timeout = std::nullopt;
  return options;
}

}  // namespace tarvok::app
