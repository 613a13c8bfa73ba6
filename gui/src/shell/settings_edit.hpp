#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tarvok::shell {

// One change of one settings key, kept as what it does rather than as the value it gave, so it can
// be applied again to whatever the file turns out to hold (a file read late, or rewritten by
// another program).
struct SettingsEdit {
  enum class Kind {
    Set,         // the key takes `arg`
    Erase,       // the key goes
    Fields,      // the object at the key takes each field of `arg`, keeping its others
    ListAdd,     // the comma-separated list at the key gains each text of `arg` it lacks
    ListRemove,  // ... and loses each text of `arg`
    ClearIf,     // the key becomes "" when it holds `arg`
    ClearAll,    // every key goes
  };
  Kind kind = Kind::Set;
  nlohmann::json arg;
};

// The page's form of an edit: one of {"set": v}, {"erase": true}, {"fields": {…}},
// {"list_add": [texts]}, {"list_remove": [texts]}, {"clear_if": v}.
Result<SettingsEdit> parse_settings_edit(const nlohmann::json& form);

void apply_settings_edit(nlohmann::json& settings, const std::string& key,
                         const SettingsEdit& edit);

}  // namespace tarvok::shell
