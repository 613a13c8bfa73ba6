/*
 * Keeps the one installed settings router in a shared pointer guarded by a mutex. Installing swaps
 * in a new pointer. A direct key write copies the pointer under the lock and calls the router
 * after releasing it, so the router runs without holding the mutex.
 */
#include "platform/settings_route.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace tarvok::platform {
namespace {

std::mutex& router_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const SettingsRouter>& router_slot() {
  static std::shared_ptr<const SettingsRouter> slot;
  return slot;
}

}  // namespace

void install_settings_router(SettingsRouter router) {
  auto next = std::make_shared<const SettingsRouter>(std::move(router));
  std::lock_guard lock(router_mutex());
  router_slot() = std::move(next);
}

std::optional<Status> write_key_through_open_store(const std::filesystem::path& file,
                                                   std::string_view key,
                                                   const nlohmann::json& value) {
  std::shared_ptr<const SettingsRouter> router;
  {
    std::lock_guard lock(router_mutex());
    router = router_slot();
  }
  // Having no router installed, or having an empty function installed, gives none, the same answer
  // as a router that found no store holding the file.
  if (!router || !*router) return std::nullopt;
  return (*router)(file, key, value);
}

}  // namespace tarvok::platform
