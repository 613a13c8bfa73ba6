/*
 * Builds, seals and posts one encrypted "sign-v4" request. send_sign_request draws the IV and
 * nonce, then derives the keys from the IV text, the account key, the user id and the date prefix.
 * It stores the nonce's check code in the bundle, and seal_sign_request serializes and encrypts
 * that bundle. The reply body is decoded lossily and parsed as a sign result.
 */
#include "service/sign_request.hpp"

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "service/api.hpp"
#include "service/models.hpp"
#include "service/sign_request_protection.hpp"

namespace tarvok {

Result<SealedBody> seal_sign_request(SignRequestBundle& bundle, SignKeys& keys, ByteView iv) {
  Result<std::string> body = write_sign_request_bundle(bundle);
  // The password is wiped right after serialization and before sealing, so it is cleared even when
  // writing or sealing fails.
  crypto::cleanse(bundle.password);
  // A write failure skips sealing and passes its error on; the keys are still wiped on the next
  // lines.
  Result<SealedBody> sealed = body ? seal_sign_body(*body, keys, iv) : fail(body.error());
  if (body) crypto::cleanse(*body);
  keys.cleanse();
  return sealed;
}

Result<SignResultBundle> send_sign_request(const ApiContext& api, const UserInfo& account,
                                           SignRequestBundle bundle) {
  log::info("tarvok_core::api", "sign-v4 请求: {}", bundle.file_name);
  // The same key goes into the X-Key header and into key derivation, so the service can repeat the
  // derivation from the header.
  const std::string& key = account.key.empty() ? api.account_key : account.key;
  const std::string date_prefix = account_date_prefix(account.account_from);
  TRY_ASSIGN(const SignProtection protection, draw_sign_protection(api.runtime.random));
  SignKeys keys = derive_sign_keys(protection.iv_text, key, account.id, date_prefix);
  // Set before sealing, because the check code travels inside the encrypted body.
  bundle.check_code = protection.check_code;
  TRY_ASSIGN(SealedBody sealed, seal_sign_request(bundle, keys, protection.iv));

  net::Request request;
  request.method = "POST";
  request.url = api.base_url;
  request.headers = {{"X-Key", key},
                     {"X-Action", "sign-v4"},
                     {"Content-Type", "application/octet-stream"},
                     {"X-Nonce", protection.nonce},
                     {"X-Aes-Iv", protection.iv_text},
                     {"X-Payload-Hmac", sealed.mac_text}};
  request.body = std::move(sealed.ciphertext);
  request.timeout = api.limits.sign_total;
  // The service signs and counts the file before it answers: a quiet wait is no stall.
  request.stall_check_while_sending_only = true;
  auto response = send_service_request(api, std::move(request));
  if (!response) {
    return fail(describe_transport_error("sign-v4", api.base_url, std::move(response.error())));
  }
  const std::string text = utf8::decode_lossy(response->body);
  // Only 2xx counts as success; any other status becomes an error carrying the decoded reply text.
  if (response->status < 200 || response->status > 299) {
    return fail(http_status_error("sign-v4", response->status, text));
  }
  return with_context(read_sign_result_bundle(text), "parse sign-v4 result");
}

}  // namespace tarvok
