#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "nsis/archive.hpp"

// Script strings: literal text mixed with codes for variables, shell folders and language strings.
namespace tarvok::nsis {

struct FlavourFacts {
  NsisFlavour flavour = NsisFlavour::Nsis2;
  NsisEncoding encoding = NsisEncoding::Ansi;
  NsisCodeStyle code_style = NsisCodeStyle::Nsis2;
};

// Reads the layout, the first-header magic and the string table of a half-opened archive.
FlavourFacts decide_nsis_flavour(const NsisArchive& archive);
// 29, 30 or 32 built-in variables; only NSIS 2 installers vary.
std::uint32_t detect_variable_layout(const NsisArchive& archive);

struct NsisStringContext {
  ByteView header;
  std::uint32_t strings_offset = 0;
  NsisEncoding encoding = NsisEncoding::Ansi;
  NsisCodeStyle code_style = NsisCodeStyle::Nsis2;
  std::uint32_t builtin_variables = 32;
};
NsisStringContext string_context(const NsisArchive& archive);

enum class ShellFolderKind : std::uint8_t {
  Csidl,
  ProgramFiles,
  CommonFiles,
  Registry,
  Unsupported
};

struct ShellFolder {
  ShellFolderKind kind = ShellFolderKind::Unsupported;
  std::string name;   // the CSIDL name or the registry value name
  bool wide = false;  // the 64-bit flag
};

struct LiteralPiece {
  std::string text;
};
struct VariablePiece {
  std::uint16_t number = 0;
  std::string name;
};
struct ShellPiece {
  ShellFolder folder;
  std::uint8_t a = 0;
  std::uint8_t b = 0;
};
struct LanguagePiece {
  std::uint16_t number = 0;
};
using NsisStringPiece = std::variant<LiteralPiece, VariablePiece, ShellPiece, LanguagePiece>;
using NsisPieces = std::vector<NsisStringPiece>;

Result<NsisPieces> decode_nsis_string(const NsisStringContext& context, std::int32_t offset);
// The same reading at most `max_units` characters (bytes, or UTF-16 units) of the string, so that
// a long string costs no more than the caller can use.
struct BoundedPieces {
  std::optional<NsisPieces> pieces;  // nothing when the offset is bad or the string too long
  bool too_long = false;
  std::uint64_t units = 0;  // read from the header
};
BoundedPieces decode_nsis_string(const NsisStringContext& context, std::int32_t offset,
                                 std::uint64_t max_units);
std::string nsis_variable_name(std::uint32_t builtin_count, NsisCodeStyle style,
                               std::uint32_t number);
ShellFolder decode_shell_folder(const NsisStringContext& context, std::uint8_t a, std::uint8_t b);

std::string display_text(const NsisPieces& pieces);
// The display text without a leading "$INSTDIR\"; "file" when nothing is left.
std::string display_path(const NsisPieces& pieces);
// A relative '/'-separated path; variables become "_name" components.
std::string target_path(const NsisPieces& pieces);

// The piece is the variable `number`.
bool is_variable(const NsisStringPiece& piece, std::uint32_t number);

}  // namespace tarvok::nsis
