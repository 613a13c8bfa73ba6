/*
 * Declares the records and their readers for the wizard-choice entries plus signature keys. Text
 * fields are optional strings, and the reader's version decides which ones are read. Numeric and
 * flag fields start with defaults that stay when a version does not store them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "inno/fields.hpp"

// Permissions, setup types, components and tasks: the records that shape the wizard's choices.
namespace tarvok::inno {

using Text = std::optional<std::string>;

struct InnoPermissionEntry {
  Bytes permissions;
};
Result<InnoPermissionEntry> read_permission_entry(FieldReader& in);

struct InnoTypeEntry {
  Text name, description, languages, check;
  bool custom_type = false;
  std::uint8_t type = 0;
  std::uint64_t size = 0;
};
Result<InnoTypeEntry> read_type_entry(FieldReader& in, TextEncoding encoding);

struct InnoComponentEntry {
  Text name, description, types, languages, check;
  std::uint64_t extra_disk_space = 0;
  std::uint32_t level = 0;
  // Defaults to true so entries from versions without a stored used flag count as used.
  bool used = true;
  std::uint8_t options = 0;
  std::uint64_t size = 0;
};
Result<InnoComponentEntry> read_component_entry(FieldReader& in, TextEncoding encoding);

struct InnoTaskEntry {
  // Bit masks combined in `flags`; read_task_entry sets them from the stored flag bits.
  static constexpr std::uint8_t EXCLUSIVE = 0x1, UNCHECKED = 0x2, RESTART = 0x4, CHECKED_ONCE = 0x8,
                                DONT_INHERIT_CHECK = 0x10;
  Text name, description, group_description, components, languages, check;
  std::uint32_t level = 0;
  bool used = true;
  std::uint8_t flags = 0;
};
Result<InnoTaskEntry> read_task_entry(FieldReader& in, TextEncoding encoding);

struct InnoISSigKeyEntry {
  Text public_x, public_y, runtime_id;
};
Result<InnoISSigKeyEntry> read_issig_key_entry(FieldReader& in, TextEncoding encoding);

}  // namespace tarvok::inno
