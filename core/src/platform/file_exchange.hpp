#pragma once

#include <filesystem>
#include <functional>

#include "base/error.hpp"
#include "platform/file_identity.hpp"

namespace tarvok::platform {

// Puts the written copy at `temp` in the place of `file` only while `file` is what `read_as`
// found, so that what another program wrote there after that read is never written over.
// True: the copy is in place. False: the file had changed (another program renamed a file over
// it, created it, wrote it in place or removed it); the copy is gone and the file holds that
// program's newest write. `copy` is the written copy's identity; `shown` names the file in
// reasons; `race` runs before each step that puts a file in place (tests only).
//
// The copy is exchanged with the file in one step and what came out is compared with the read,
// so nothing can land between the comparison and the placement. A file that changed is
// exchanged back, and so is any later one put in the copy's place meanwhile: only a program
// that replaces the file again at each of many steps in a row, microseconds apart, can still
// see its last write but one stand. Where the file system cannot exchange (some network file
// systems), the file is compared just before a plain rename: a write in those microseconds is
// written over.
Result<bool> place_if_unchanged(const std::filesystem::path& file,
                                const std::filesystem::path& temp, const FileState& read_as,
                                const FileIdentity& copy, const std::filesystem::path& shown,
                                const std::function<void(const std::filesystem::path&)>& race);

}  // namespace tarvok::platform
