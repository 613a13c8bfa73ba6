/*
 * Serves the signing actions on a FakeService. sign-v4 checks a protected, encrypted sign request
 * and creates a sign record. update-sign-record-limit, and upload-v2 with X-For sign-record,
 * attach data to a record of the same account. upload-v2 with X-For review stores a review file
 * and answers its link. The three handlers share one State through a shared_ptr and lock its mutex
 * inside the service's lock; the test-facing methods take only the State lock.
 */
#include "fake_service_sign.hpp"

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "service/sign_request_protection.hpp"

namespace tarvok::test {

struct FakeSignActions::State {
  mutable std::mutex mutex;
  // Every nonce that passed the MAC check, across all accounts.
  std::set<std::string, std::less<>> nonces;
  std::map<std::int32_t, FakeSignRecord> records;
  // Sign requests and add_record() draw from this one counter, starting at 1001, so record ids
  // never repeat.
  std::int32_t next_record = 1001;
  std::vector<std::string> refusals;
  std::vector<FakeReviewUpload> reviews;
  // Counts every review upload, kept or not, to number the file links.
  std::size_t review_count = 0;
  SignReply sign_reply;
  // When false, records are still created and uploads still checked and counted, but request JSON,
  // record updates and uploaded parts are not stored.
  bool keep = true;
  std::function<void(std::int32_t, const FormPart&)> watch_archive;

  // A refusal goes out as HTTP 200 with result 40 in the JSON body, and its reason is logged for
  // refusals().
  Reply refuse(std::string why) {
    refusals.push_back(why);
    nlohmann::ordered_json reply = {{"result", 40}, {"stringMessage", std::move(why)}};
    return Reply::json(200, reply.dump());
  }

  Reply sign(const RecordedRequest& request, FakeAccount& account);
  Reply update_record(const RecordedRequest& request, const FakeAccount& account);
  Reply upload(const RecordedRequest& request, const FakeAccount& account,
               const std::string& service_url);
};

namespace {

// Every member the client writes must be there with its type; the service is strict.
bool well_formed_request(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return false;
  for (const char* key : {"userId", "certId", "fileSize"}) {
    // contains() is checked first because operator[] on a const json with a missing key is
    // undefined. Extra members are accepted.
    if (!j.contains(key) || !j[key].is_number_integer()) return false;
  }
  for (const char* key : {"fileName", "fileFormat", "scode", "scodeV2", "scodeV3", "method",
                          "password", "clientVersion", "environment", "checkCode", "blobType"}) {
    if (!j.contains(key) || !j[key].is_string()) return false;
  }
  for (const char* key : {"sha1", "sha256", "sha384", "sha512"}) {
    // The four digests must be present but may be null.
    if (!j.contains(key) || !(j[key].is_string() || j[key].is_null())) return false;
  }
  return true;
}

// The service's refusal of a sign request whose password does not open the account.
std::optional<Reply> check_sign_password(const std::string& given, const FakeAccount& account) {
  const auto refusal = [](int result, const char* message) {
    return Reply::json(
        200, nlohmann::ordered_json{{"result", result}, {"stringMessage", message}}.dump());
  };
  // The checks run in this order, so an account with no password answers 22 even when no password
  // was given.
  if (!account.sign_password) return refusal(22, "sign password not set");
  if (given.empty()) return refusal(21, "sign password missing");
  if (given != *account.sign_password) return refusal(23, "sign password does not match");
  return std::nullopt;
}

}  // namespace

Reply FakeSignActions::State::sign(const RecordedRequest& request, FakeAccount& account) {
  const auto nonce = request.header("X-Nonce");
  const auto iv_text = request.header("X-Aes-Iv");
  const auto mac_text = request.header("X-Payload-Hmac");
  if (!nonce || !iv_text || !mac_text) return refuse("missing protection headers");
  // The nonce must be exactly 20 decimal digits.
  if (nonce->size() != 20 || nonce->find_first_not_of("0123456789") != std::string_view::npos) {
    return refuse("bad nonce");
  }
  const auto iv = encoding::from_base64url(*iv_text);
  const auto mac = encoding::from_base64url(*mac_text);
  // 16 bytes is the AES block size for the IV, and 32 is the HMAC-SHA256 length of the MAC.
  if (!iv || iv->size() != 16 || !mac || mac->size() != 32) return refuse("bad iv or mac header");

  // The keys come from the IV header text as sent, the account key and user id, and the date
  // prefix of license_from. So set_account_from() changes which keys a client must use.
  const SignKeys keys = derive_sign_keys(*iv_text, account.key, account.user_id,
                                         account_date_prefix(account.license_from));
  const auto expected_mac = crypto::hmac_sha256(keys.mac_key, as_bytes(request.body));
  // The MAC covers the encrypted body and is checked before decrypting. Only then is the nonce
  // spent, so a request with a wrong MAC keeps its nonce free, while a request refused later in
  // this method still uses it up.
  if (!crypto::constant_time_equal(expected_mac, *mac)) return refuse("mac mismatch");
  if (!nonces.insert(std::string(*nonce)).second) return refuse("nonce replayed");

  auto plain = crypto::aes256_cbc_decrypt(keys.aes_key, *iv, as_bytes(request.body));
  if (!plain) return refuse("cannot decrypt: " + plain.error().text());
  auto bundle = nlohmann::ordered_json::parse(as_chars(*plain), nullptr, false);
  if (!well_formed_request(bundle)) return refuse("malformed request");
  // The decrypted bundle must carry nonce_check_code() of the header nonce, which ties the
  // plaintext to that header.
  if (bundle["checkCode"] != nonce_check_code(*nonce)) return refuse("check code mismatch");
  if (bundle["userId"] != static_cast<std::int32_t>(account.user_id)) {
    return refuse("user id mismatch");
  }
  if (auto refused = check_sign_password(bundle["password"].get<std::string>(), account)) {
    return *refused;
  }

  // A record exists only after every check has passed. The record is kept and sign_count rises
  // before any custom sign_reply runs, so a scripted reply cannot undo either.
  FakeSignRecord record;
  record.id = next_record++;
  record.account_key = account.key;
  if (keep) record.request = bundle;
  const std::int32_t id = record.id;
  records.emplace(id, std::move(record));
  ++account.sign_count;
  if (sign_reply) return sign_reply(bundle, id, account);
  return Reply::json(200, nlohmann::ordered_json{{"result", 0}, {"recordId", id}}.dump());
}

Reply FakeSignActions::State::update_record(const RecordedRequest& request,
                                            const FakeAccount& account) {
  auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("id") || !body["id"].is_number_integer()) {
    return Reply::text(400, "bad sign record update");
  }
  // A record of another account answers 404, as a missing one does.
  auto record = records.find(body["id"].get<std::int32_t>());
  if (record == records.end() || record->second.account_key != account.key) {
    return Reply::text(404, "no such sign record");
  }
  // The raw body is kept, not the parsed JSON.
  if (keep) record->second.updates.push_back(request.body);
  return Reply::json(200, "{}");
}

Reply FakeSignActions::State::upload(const RecordedRequest& request, const FakeAccount& account,
                                     const std::string& service_url) {
  auto parts = parse_form(request);
  if (!parts) return Reply::text(400, parts.error().text());
  if (parts->size() != 1 || (*parts)[0].name != "file") {
    return Reply::text(400, "expected exactly one part \"file\"");
  }
  FormPart& part = (*parts)[0];
  const auto for_value = request.header("X-For");
  if (for_value == "sign-record") {
    const auto id_text = request.header("X-Record-Id");
    std::int32_t id = 0;
    try {
      // A missing header becomes 0, which no record has because ids start at 1001. std::stoi reads
      // a leading number and throws when there is none or when it overflows.
      id = id_text ? std::stoi(std::string(*id_text)) : 0;
    } catch (const std::exception&) {
      return Reply::text(400, "bad X-Record-Id");
    }
    auto record = records.find(id);
    if (record == records.end() || record->second.account_key != account.key) {
      return Reply::text(404, "no such sign record");
    }
    // The watcher sees the part before it is moved into the record.
    if (watch_archive) watch_archive(id, part);
    if (keep) record->second.uploads.push_back(std::move(part));
    return Reply::json(200, "{}");
  }
  if (for_value == "review") {
    // The link to the stored file, as the one string of an array.
    const std::string link = fmt::format("{}/files/{}", service_url, ++review_count);
    if (keep) reviews.push_back({account.key, std::move(part)});
    return Reply::json(200, nlohmann::ordered_json::array({link}).dump());
  }
  return Reply::text(400, "unknown X-For");
}

FakeSignActions::FakeSignActions(FakeService& service)
    : state_(std::make_shared<State>()), service_(service) {
  auto state = state_;
  service.on("sign-v4", [state](const RecordedRequest& request, FakeAccount& account) {
    std::lock_guard lock(state->mutex);
    return state->sign(request, account);
  });
  service.on("update-sign-record-limit",
             [state](const RecordedRequest& request, FakeAccount& account) {
               std::lock_guard lock(state->mutex);
               return state->update_record(request, account);
             });
  service.on("upload-v2",
             [state, url = service.url()](const RecordedRequest& request, FakeAccount& account) {
               std::lock_guard lock(state->mutex);
               return state->upload(request, account, url);
             });
}

void FakeSignActions::set_account_from(const std::string& key,
                                       std::optional<std::string> account_from) {
  // Goes through with_account(), so it runs under the service's lock and does nothing for an
  // unknown key.
  service_.with_account(
      key, [&](FakeAccount& account) { account.license_from = std::move(account_from); });
}

void FakeSignActions::set_sign_reply(SignReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->sign_reply = std::move(reply);
}

void FakeSignActions::keep_received(bool keep) {
  std::lock_guard lock(state_->mutex);
  state_->keep = keep;
}

void FakeSignActions::on_archive_upload(
    std::function<void(std::int32_t record_id, const FormPart&)> watch) {
  std::lock_guard lock(state_->mutex);
  state_->watch_archive = std::move(watch);
}

// Creates a record with no request, for tests that update or upload to a record without signing
// first.
std::int32_t FakeSignActions::add_record(const std::string& account_key) {
  std::lock_guard lock(state_->mutex);
  FakeSignRecord record;
  record.id = state_->next_record++;
  record.account_key = account_key;
  const std::int32_t id = record.id;
  state_->records.emplace(id, std::move(record));
  return id;
}

std::optional<FakeSignRecord> FakeSignActions::record(std::int32_t id) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->records.find(id);
  if (found == state_->records.end()) return std::nullopt;
  // Returns a copy, so the caller's value does not change with later updates.
  return found->second;
}

std::vector<std::string> FakeSignActions::refusals() const {
  std::lock_guard lock(state_->mutex);
  return state_->refusals;
}

std::vector<FakeReviewUpload> FakeSignActions::review_uploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->reviews;
}

}  // namespace tarvok::test
