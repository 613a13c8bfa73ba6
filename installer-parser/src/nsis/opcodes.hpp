#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "nsis/archive.hpp"

// One opcode table for every NSIS flavour, and how stored opcode numbers map onto it.
namespace tarvok::nsis {

struct NsisOpcodeInfo {
  std::string_view name;
  std::uint8_t parameter_count = 0;
  std::array<std::string_view, 6> parameters{};
  std::string_view description;
  std::string_view category;
};

inline constexpr std::size_t kOpcodeCount = 74;
const NsisOpcodeInfo& opcode_info(std::size_t number);

enum Opcode : int {
  kCreateDir = 11,
  kExtractFile = 20,
  kAssignVar = 25,
  kGetDlgItem = 35,
  kWriteUninstaller = 62,
  kLog = 70,
};

bool detect_log_build(const NsisArchive& archive);
int detect_park_variant(const NsisArchive& archive);

// The table number of a stored opcode, or none where the flavour's numbering has a hole.
std::optional<std::int32_t> map_nsis_opcode(const NsisArchive& archive, std::int32_t stored);

// Script entries wholly inside the header, in order: the stored opcode and its parameters.
struct ScriptEntry {
  std::uint64_t offset = 0;
  ByteView bytes;
  std::uint32_t opcode() const;
  // A parameter past the entry counts as 0.
  std::int32_t param(int index) const;
};
std::optional<ScriptEntry> script_entry(const NsisArchive& archive, std::uint64_t index,
                                        std::uint64_t entry_size);

}  // namespace tarvok::nsis
