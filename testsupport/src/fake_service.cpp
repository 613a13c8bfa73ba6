/*
 * Routes every request the loopback peer receives through dispatch(). A GET for a served path is
 * answered first; otherwise only POSTs to the API path pass, and they go by their X-Action header
 * to a registered handler, with the account found by X-Key. Accounts, handlers and documents share
 * one mutex, which is held while a handler runs. So a handler must not call with_account(), on()
 * or handler(), since each of them would lock it again.
 */
#include "fake_service.hpp"

namespace tarvok::test {

FakeService::FakeService(std::uint16_t port) : peer_(port) {
  // Sends the account's certs_json as the body unchanged; tests change it through with_account().
  on("get-my-cert", [](const RecordedRequest&, FakeAccount& account) {
    return Reply::json(200, account.certs_json);
  });
  peer_.set_handler([this](const RecordedRequest& request) { return dispatch(request); });
}

void FakeService::add_account(FakeAccount account) {
  std::lock_guard lock(mutex_);
  // The key is copied out before the account is moved, so the map key is never read from a
  // moved-from account.
  std::string key = account.key;
  accounts_.insert_or_assign(std::move(key), std::move(account));
}

bool FakeService::with_account(const std::string& key,
                               const std::function<void(FakeAccount&)>& change) {
  std::lock_guard lock(mutex_);
  auto found = accounts_.find(key);
  if (found == accounts_.end()) return false;
  change(found->second);
  return true;
}

void FakeService::on(std::string action, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_.insert_or_assign(std::move(action), std::move(handler));
}

FakeService::Handler FakeService::handler(std::string_view action) const {
  std::lock_guard lock(mutex_);
  auto found = handlers_.find(action);
  // Returns a copy, so a caller can wrap it and register the wrapper with on() under the same
  // action.
  return found == handlers_.end() ? Handler() : found->second;
}

void FakeService::serve_document(std::string path, std::string json) {
  std::lock_guard lock(mutex_);
  documents_.insert_or_assign(std::move(path), std::move(json));
}

std::vector<RecordedRequest> FakeService::requests_for(std::string_view action) const {
  std::vector<RecordedRequest> out;
  for (auto& request : peer_.requests()) {
    // A request without an X-Action header never matches.
    if (request.header("X-Action") == action) out.push_back(std::move(request));
  }
  return out;
}

Reply FakeService::dispatch(const RecordedRequest& request) {
  if (request.method == "GET") {
    // This lock ends with the block, so a GET for an unknown path falls through unlocked and gets
    // 404 below.
    std::lock_guard lock(mutex_);
    auto document = documents_.find(request.target);
    if (document != documents_.end()) return Reply::json(200, document->second);
  }
  if (request.method != "POST" || request.target != kPath) {
    return Reply::text(404, "no such endpoint");
  }
  const auto action = request.header("X-Action");
  if (!action) return Reply::text(400, "missing X-Action");
  // The action is checked before the key, so an unknown action with an unknown key still yields
  // 400, not 401.
  std::lock_guard lock(mutex_);
  auto handler = handlers_.find(*action);
  if (handler == handlers_.end()) return Reply::text(400, "unknown action");
  const auto key = request.header("X-Key");
  auto account = key ? accounts_.find(*key) : accounts_.end();
  if (account == accounts_.end()) return Reply::text(401, "unknown account key");
  return handler->second(request, account->second);
}

}  // namespace tarvok::test
