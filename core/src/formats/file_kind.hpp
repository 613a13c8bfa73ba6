#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tarvok {

class LockedFile;

enum class FileKind : std::uint8_t { Exe, Dll, Msi, Cab, Cat, Unknown };

// The format code that chooses a signable file's code path; numbered as the service numbers it.
enum class SignFormat : std::uint8_t { Pe = 0, Msi = 1, Cab = 2, Cat = 3 };

// "exe", "dll", "msi", "cab", "cat", "unknown".
std::string_view file_kind_text(FileKind kind);
// None for "unknown".
std::optional<SignFormat> sign_format_of(FileKind kind);

// Tells the kind from the leading bytes (or the whole content) of a file; never fails.
FileKind detect_file_kind(ByteView bytes);

// The leading bytes that kind detection and the PE checks work on: 64 KiB, grown up to 16 MiB
// as far as the PE headers and section table reach.
Result<Bytes> read_signing_head(const LockedFile& file);

}  // namespace tarvok
