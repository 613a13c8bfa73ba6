#pragma once

#include "net/http_client.hpp"

namespace tarvok::app {

// For the configuration fetch and the update download: connecting and stalled transfers are
// bounded by the client's usual limits, the whole exchange is not (a large download may take
// long while it moves).
net::ClientOptions fetch_client_options();

}  // namespace tarvok::app
