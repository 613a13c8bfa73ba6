#pragma once

#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "runtime/runtime.hpp"

namespace tarvok::timestamp {

// A TimeStampReq for a SHA-256 digest: version 1, the imprint, a random positive nonce of up to
// eight random bytes, certReq TRUE. Fails only when the random source fails.
Result<Bytes> build_timestamp_request(std::span<const std::uint8_t, 32> sha256,
                                      const rt::Runtime& runtime);

// The DER nonce content for eight random bytes: leading zero bytes dropped (one kept at least),
// a zero byte put in front of a high first byte.
Bytes nonce_content(ByteView random8);

// The reply must answer this request: a token whose TSTInfo does not echo the request's nonce
// (a replayed or foreign reply) fails with "{address} 的响应不可用" outermost.
Status check_reply_nonce(std::string_view address, ByteView token, ByteView request);

// The TimeStampToken of a TimeStampResp body, byte for byte as the authority sent it. Failures
// carry "{address} 的响应不可用" outermost.
Result<Bytes> parse_timestamp_reply(std::string_view address, ByteView body);

}  // namespace tarvok::timestamp
