#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "service/user_info.hpp"
#include "service/sign_request_bundle.hpp"
#include "service/sign_request_protection.hpp"

namespace tarvok {

struct ApiContext;
struct SignResultBundle;

// Writes the bundle and seals it under the keys. The password in the bundle, the plain text and
// the keys are wiped before it returns, whichever way it ends.
Result<SealedBody> seal_sign_request(SignRequestBundle& bundle, SignKeys& keys, ByteView iv);

// Encrypts and authenticates the bundle under keys of its own and posts it as "sign-v4"; one
// attempt. `bundle.check_code` is filled here. The account's key and id enter the keys (its
// empty key stands for the context's); the random source is the context's runtime.
Result<SignResultBundle> send_sign_request(const ApiContext& api, const UserInfo& account,
                                           SignRequestBundle bundle);

}  // namespace tarvok
