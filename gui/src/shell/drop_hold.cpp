/*
 * Buffers drops according to one flag: page_loading switches to holding, and take switches to
 * passing drops through and flushes whatever was held.
 */
#include "shell/drop_hold.hpp"

#include <utility>

namespace tarvok::shell {
namespace {

DropHold::Json drop_payload(DropHold::Json paths, DropHold::Json position) {
  return {{"paths", std::move(paths)}, {"position", std::move(position)}};
}

}  // namespace

void DropHold::page_loading() {
  taking_ = false;
}

std::optional<DropHold::Json> DropHold::drop(Json paths, Json position) {
  if (taking_) return drop_payload(std::move(paths), std::move(position));
  // Paths accumulate across drops but only the last position is kept: drops of [a] and then [b, c]
  // are later taken as [a, b, c] at the second drop's position.
  for (Json& path : paths) held_paths_.push_back(std::move(path));
  held_position_ = std::move(position);
  return std::nullopt;
}

std::optional<DropHold::Json> DropHold::take() {
  taking_ = true;
  if (held_paths_.empty()) return std::nullopt;
  Json paths = std::exchange(held_paths_, Json::array());
  return drop_payload(std::move(paths), std::exchange(held_position_, Json()));
}

}  // namespace tarvok::shell
