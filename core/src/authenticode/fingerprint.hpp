#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "formats/pe_image.hpp"

// The three fingerprints of a PE image sent with sign requests and reviews: two feature codes
// from its imports and a code of its main icon. They describe a program, they prove nothing.
namespace tarvok::fingerprint {

// The name without a last ".ocx", ".sys" or ".dll" (case-sensitive; callers lower-case first).
std::string strip_dll_extension(std::string_view name);
// The lower-cased export name of an ordinal of oleaut32.dll or ws2_32.dll (wsock32.dll is looked
// up as ws2_32.dll), else "ord" and the ordinal.
std::string ordinal_import_name(std::string_view lower_dll_name, std::uint16_t ordinal);
// Unicode lower-casing of a UTF-8 text.
std::string to_lower(std::string_view text);

// MD5 of "lib.function" items joined by ","; "null" without imports.
std::string feature_code_v1(const std::vector<ImportedDll>& imports);
// "Stem.Function" or "Stem.ordinal" items joined by ",", unhashed; "null" without imports.
std::string feature_code_v2(const std::vector<ImportedDll>& imports);
// MD5 of the widest icon of the first icon group (PNG data as it is, a DIB as a one-image ICO
// file); fails when the image has no usable icon.
Result<std::string> icon_code(PeSource& source, const PeSections& sections);

}  // namespace tarvok::fingerprint
