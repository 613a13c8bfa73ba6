#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace tarvok::shell {

// Files dropped on the window before its page can take them (while it loads, or loads again after
// its web process ended) would reach no listener and be lost without a word. They are held until
// the page says it takes drops, then given to it as one drop of every path held, in the order
// they were dropped. Only the drops themselves are held: a drag that hovers and leaves meanwhile
// is nothing the page has missed.
class DropHold {
 public:
  using Json = nlohmann::ordered_json;

  // A new document of the page: held from now on until it takes drops.
  void page_loading();
  // The "shell:drag-drop" payload of `paths` (an array) dropped at `position`: to be given to the
  // page now, or nothing when it is held.
  std::optional<Json> drop(Json paths, Json position);
  // The page takes drops from now on: the payload of what was held, if anything was.
  std::optional<Json> take();

 private:
  bool taking_ = false;
  Json held_paths_ = Json::array();
  Json held_position_;
};

}  // namespace tarvok::shell
