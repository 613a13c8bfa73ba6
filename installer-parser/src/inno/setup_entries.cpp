/*
 * Reads the per-entry records for permissions, setup types, components, tasks and signature keys
 * from a FieldReader. Each reader follows the stored field order for the reader's version. A field
 * the version lacks is not read, so the struct's default stays in place. Components and tasks
 * share the version-gated level and used fields through read_level. Types, components and tasks
 * use has_check to decide whether a check text is present.
 */
#include "inno/setup_entries.hpp"

namespace tarvok::inno {
namespace {

// From 4.0, or from 1.3.24 in isx builds, a check text follows the name texts.
bool has_check(const InnoVersion& v) {
  return v.from(4, 0) || (v.isx() && v.from(1, 3, 24));
}

// The level and used fields that components and tasks share.
Status read_level(FieldReader& in, std::uint32_t& level, bool& used) {
  const InnoVersion& v = in.version();
  // From 6.7 the level is stored as one byte; from 4.0, or isx 3.0.3, as a 32-bit word; older data
  // has none and the caller's value is kept.
  if (v.from(6, 7)) {
    TRY_ASSIGN(const std::uint8_t b, in.u8());
    level = b;
  } else if (v.from(4, 0) || (v.isx() && v.from(3, 0, 3))) {
    TRY_ASSIGN(level, in.u32());
  }
  // Without a stored used flag the field keeps whatever the caller set, which is true for both
  // entry kinds.
  if (v.from(4, 0) || (v.isx() && v.from(3, 0, 4))) {
    TRY_ASSIGN(used, in.boolean());
  }
  return {};
}

}  // namespace

Result<InnoPermissionEntry> read_permission_entry(FieldReader& in) {
  InnoPermissionEntry e;
  TRY_ASSIGN(e.permissions, in.counted_bytes());
  return e;
}

Result<InnoTypeEntry> read_type_entry(FieldReader& in, TextEncoding enc) {
  const InnoVersion& v = in.version();
  InnoTypeEntry e;
  TRY_ASSIGN(e.name, in.counted_text(enc));
  TRY_ASSIGN(e.description, in.counted_text(enc));
  if (v.from(4, 0, 1)) {
    TRY_ASSIGN(e.languages, in.counted_text(enc));
  }
  if (has_check(v)) {
    TRY_ASSIGN(e.check, in.counted_text(enc));
  }
  TRY(in.skip_windows_version_range());
  TRY_ASSIGN(const std::uint8_t options, in.u8());
  // Only bit 0 of the options byte is kept, as the custom-type flag; the other bits are dropped.
  e.custom_type = (options & 1) != 0;
  if (v.from(4, 0, 3)) {
    TRY_ASSIGN(e.type, in.enum_byte(4));
  }
  // Size is 64-bit from 4.0 and 32-bit before.
  TRY_ASSIGN(e.size, in.u32_or_u64(v.from(4, 0)));
  return e;
}

Result<InnoComponentEntry> read_component_entry(FieldReader& in, TextEncoding enc) {
  const InnoVersion& v = in.version();
  InnoComponentEntry e;
  TRY_ASSIGN(e.name, in.counted_text(enc));
  TRY_ASSIGN(e.description, in.counted_text(enc));
  TRY_ASSIGN(e.types, in.counted_text(enc));
  if (v.from(4, 0, 1)) {
    TRY_ASSIGN(e.languages, in.counted_text(enc));
  }
  if (has_check(v)) {
    TRY_ASSIGN(e.check, in.counted_text(enc));
  }
  TRY_ASSIGN(e.extra_disk_space, in.u32_or_u64(v.from(4, 0)));
  TRY(read_level(in, e.level, e.used));
  TRY(in.skip_windows_version_range());
  TRY_ASSIGN(e.options, in.u8());
  if (v.from(4, 0)) {
    TRY_ASSIGN(e.size, in.u64());
  } else if (v.from(2, 0) || (v.isx() && v.from(1, 3, 24))) {
    TRY_ASSIGN(e.size, in.u32());
  }
  return e;
}

Result<InnoTaskEntry> read_task_entry(FieldReader& in, TextEncoding enc) {
  const InnoVersion& v = in.version();
  InnoTaskEntry e;
  TRY_ASSIGN(e.name, in.counted_text(enc));
  TRY_ASSIGN(e.description, in.counted_text(enc));
  TRY_ASSIGN(e.group_description, in.counted_text(enc));
  TRY_ASSIGN(e.components, in.counted_text(enc));
  if (v.from(4, 0, 1)) {
    TRY_ASSIGN(e.languages, in.counted_text(enc));
  }
  if (has_check(v)) {
    TRY_ASSIGN(e.check, in.counted_text(enc));
  }
  TRY(read_level(in, e.level, e.used));
  TRY(in.skip_windows_version_range());
  FlagBits f(in);
  TRY(f.flag(true, InnoTaskEntry::EXCLUSIVE));
  TRY(f.flag(true, InnoTaskEntry::UNCHECKED));
  TRY(f.flag(v.from(2, 0, 5), InnoTaskEntry::RESTART));
  TRY(f.flag(v.from(2, 0, 6), InnoTaskEntry::CHECKED_ONCE));
  TRY(f.flag(v.from(4, 2, 3), InnoTaskEntry::DONT_INHERIT_CHECK));
  TRY(f.finish());
  // All five masks fit below 0x20, so narrowing the collected bits to a byte keeps every flag.
  e.flags = static_cast<std::uint8_t>(f.value());
  return e;
}

Result<InnoISSigKeyEntry> read_issig_key_entry(FieldReader& in, TextEncoding enc) {
  InnoISSigKeyEntry e;
  TRY_ASSIGN(e.public_x, in.counted_text(enc));
  TRY_ASSIGN(e.public_y, in.counted_text(enc));
  TRY_ASSIGN(e.runtime_id, in.counted_text(enc));
  return e;
}

}  // namespace tarvok::inno
