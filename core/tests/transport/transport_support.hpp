#pragma once

#include <chrono>

#include "http_peer.hpp"

// The helpers the transport tests name without their namespace.
namespace tarvok {

using namespace std::chrono_literals;
using test::Gate;
using test::HttpPeer;
using test::RecordedRequest;
using test::Reply;

}  // namespace tarvok
