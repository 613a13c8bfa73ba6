#include "inno/install_entries.hpp"

#include <array>

namespace tarvok::inno {
namespace {

// Versions before 1.3 start each record with a 4-byte value that nothing here uses.
Status skip_record_size(FieldReader& in) {
  if (in.version().before(1, 3)) TRY(in.u32());
  return {};
}

}  // namespace

// A UTF-8 mark (EF BB BF) or a UTF-16 mark (FF FE little-endian, FE FF big-endian) picks the
// encoding and is left out of the text, e.g. FF FE then 14 bytes decodes those 14 as UTF-16LE.
// Without a mark, all bytes decode with the entry encoding.
std::string decode_class_id(TextEncoding encoding, ByteView b) {
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
    return codepage::decode_replacing(TextEncoding::utf8, b.subspan(3));
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE)
    return codepage::decode_replacing(TextEncoding::utf16le, b.subspan(2));
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF)
    return codepage::decode_replacing(TextEncoding::utf16be, b.subspan(2));
  return codepage::decode_replacing(encoding, b);
}

Result<InnoDirectoryEntry> read_directory_entry(FieldReader& in, TextEncoding enc) {
  const InnoVersion& v = in.version();
  InnoDirectoryEntry e;
  TRY(skip_record_size(in));
  TRY_ASSIGN(e.name, in.counted_text(enc));
  TRY(in.skip_entry_conditions());
  // Raw permission bytes exist only from 4.0.11 up to, but not including, 4.1; from 4.1 a 16-bit
  // index takes their place.
  if (v.from(4, 0, 11) && v.before(4, 1)) {
    TRY_ASSIGN(e.permissions, in.counted_bytes());
  }
  if (v.from(2, 0, 11)) {
    TRY_ASSIGN(e.attributes, in.u32());
  }
  TRY(in.skip_windows_version_range());
  if (v.from(4, 1)) {
    TRY_ASSIGN(e.permission, in.i16());
  }
  TRY_ASSIGN(e.options, in.u8());
  return e;
}

Result<InnoIconEntry> read_icon_entry(FieldReader& in, TextEncoding enc) {
  const InnoVersion& v = in.version();
  InnoIconEntry e;
  TRY(skip_record_size(in));
  // Six texts in stored order; an absent text stays empty.
  for (Text* t : {&e.name, &e.filename, &e.parameters, &e.working_dir, &e.icon_file, &e.comment}) {
    TRY_ASSIGN(*t, in.counted_text(enc));
  }
  TRY(in.skip_entry_conditions());
  if (v.from(5, 3, 5)) {
    TRY_ASSIGN(e.app_user_model_id, in.counted_text(enc));
  }
  if (v.from(6, 1)) {
    // The class id is a fixed 16 bytes with no length in front.
    std::array<std::uint8_t, 16> clsid{};
    TRY(in.bytes(clsid));
    e.toast_activator_clsid = decode_class_id(enc, clsid);
  }
  TRY(in.skip_windows_version_range());
  TRY_ASSIGN(e.icon_index, in.i32());
  if (v.from(1, 3, 24)) {
    TRY_ASSIGN(e.show_command, in.i32());
  }
  if (v.from(1, 3, 15)) {
    // The close-on-exit value must be 0, 1 or 2.
    TRY_ASSIGN(e.close_on_exit, in.enum_byte(3));
  }
  if (v.from(2, 0, 7)) {
    TRY_ASSIGN(e.hotkey, in.u16());
  }
  FlagBits f(in);
  TRY(f.flag(true, InnoIconEntry::NEVER_UNINSTALL));
  // RUN_MINIMIZED is stored as the second bit yet has the value 0x80, so bit positions in the
  // stream are not the flag values.
  TRY(f.flag(v.before(1, 3, 26), InnoIconEntry::RUN_MINIMIZED));
  TRY(f.flag(true, InnoIconEntry::CREATE_ONLY_IF_FILE_EXISTS));
  TRY(f.flag(true, InnoIconEntry::USE_APP_PATHS));
  TRY(f.flag(v.from(5, 0, 3) && v.before(6, 3), InnoIconEntry::FOLDER_SHORTCUT));
  TRY(f.flag(v.from(5, 4, 2), InnoIconEntry::EXCLUDE_FROM_SHOW_IN_NEW_INSTALL));
  TRY(f.flag(v.from(5, 5), InnoIconEntry::PREVENT_PINNING));
  TRY(f.flag(v.from(6, 1), InnoIconEntry::HAS_APP_USER_MODEL_TOAST_ACTIVATOR_CLSID));
  TRY(f.finish());
  // Every icon flag value fits in 8 bits, so the narrowing drops nothing.
  e.flags = static_cast<std::uint8_t>(f.value());
  return e;
}

Result<InnoIniEntry> read_ini_entry(FieldReader& in, TextEncoding enc) {
  InnoIniEntry e;
  TRY(skip_record_size(in));
  TRY_ASSIGN(const Text file, in.counted_text(enc));
  // A zero-length file name comes back as an empty optional and is replaced by the fixed WIN.INI
  // path.
  e.inifile = file ? *file : "{windows}/WIN.INI";
  TRY_ASSIGN(e.section, in.counted_text(enc));
  TRY_ASSIGN(e.key, in.counted_text(enc));
  TRY_ASSIGN(e.value, in.counted_text(enc));
  TRY(in.skip_entry_conditions());
  TRY(in.skip_windows_version_range());
  TRY_ASSIGN(e.options, in.u8());
  return e;
}

Result<InnoRegistryEntry> read_registry_entry(FieldReader& in, TextEncoding enc) {
  const InnoVersion& v = in.version();
  InnoRegistryEntry e;
  TRY(skip_record_size(in));
  TRY_ASSIGN(e.key, in.counted_text(enc));
  TRY_ASSIGN(e.name, in.counted_text(enc));
  TRY_ASSIGN(e.value, in.counted_bytes());
  TRY(in.skip_entry_conditions());
  if (v.from(4, 0, 11) && v.before(4, 1)) {
    TRY_ASSIGN(e.permissions, in.counted_bytes());
  }
  TRY(in.skip_windows_version_range());
  TRY_ASSIGN(const std::uint32_t root, in.u32());
  // The top bit is cleared and roots of 8 or more become 0, e.g. 0x80000002 gives 2 and 9 gives 0.
  e.root = root & 0x7FFFFFFFu;
  if (e.root >= 8) e.root = 0;
  if (v.from(4, 1)) {
    TRY_ASSIGN(e.permission, in.i16());
  }
  // Registry value types run from 0 to 6.
  TRY_ASSIGN(e.type, in.enum_byte(7));
  if (v.from(7, 0, 0, 3)) {
    TRY_ASSIGN(e.bitness, in.enum_byte(5));
  }
  FlagBits f(in);
  // The five bits 0x1 to 0x10 are present in every version.
  for (std::uint16_t bit = 0x1; bit <= 0x10; bit <<= 1) TRY(f.flag(true, bit));
  TRY(f.flag(v.from(1, 2, 6), 0x20));
  TRY(f.flag(v.from(1, 3, 9), 0x40));
  TRY(f.flag(v.from(1, 3, 9), 0x80));
  TRY(f.flag(v.from(1, 3, 12), 0x100));
  TRY(f.flag(v.from(1, 3, 16), 0x200));
  TRY(f.flag(v.from(5, 1) && v.before(7, 0, 0, 3), InnoRegistryEntry::BITS_32));
  TRY(f.flag(v.from(5, 1) && v.before(7, 0, 0, 3), InnoRegistryEntry::BITS_64));
  TRY(f.finish());
  // Registry flag values stop at 0x800, so 16 bits hold them.
  e.flags = static_cast<std::uint16_t>(
      f.value() | bitness_flag(e.bitness, InnoRegistryEntry::BITS_32, InnoRegistryEntry::BITS_64));
  return e;
}

Result<InnoDeleteEntry> read_delete_entry(FieldReader& in, TextEncoding enc) {
  InnoDeleteEntry e;
  TRY(skip_record_size(in));
  TRY_ASSIGN(const Text name, in.counted_text(enc));
  // An absent name becomes an empty string.
  e.name = name.value_or(std::string());
  TRY(in.skip_entry_conditions());
  TRY(in.skip_windows_version_range());
  TRY_ASSIGN(e.type, in.enum_byte(3));
  return e;
}

Result<InnoRunEntry> read_run_entry(FieldReader& in, TextEncoding enc) {
  const InnoVersion& v = in.version();
  InnoRunEntry e;
  TRY(skip_record_size(in));
  TRY_ASSIGN(e.name, in.counted_text(enc));
  TRY_ASSIGN(e.parameters, in.counted_text(enc));
  TRY_ASSIGN(e.working_dir, in.counted_text(enc));
  if (v.from(1, 3, 9)) {
    TRY_ASSIGN(e.run_once_id, in.counted_text(enc));
  }
  if (v.from(2, 0, 2)) {
    TRY_ASSIGN(e.status_message, in.counted_text(enc));
  }
  if (v.from(5, 1, 13)) {
    TRY_ASSIGN(e.verb, in.counted_text(enc));
  }
  // The description exists from 2.0, and in every isx version.
  if (v.from(2, 0) || v.isx()) {
    TRY_ASSIGN(e.description, in.counted_text(enc));
  }
  TRY(in.skip_entry_conditions());
  if (v.from(7, 0, 0, 1)) {
    TRY_ASSIGN(e.further_text, in.counted_text(enc));
  }
  TRY(in.skip_windows_version_range());
  if (v.from(1, 3, 24)) {
    TRY_ASSIGN(e.show_command, in.i32());
  }
  // The wait mode must be 0, 1 or 2.
  TRY_ASSIGN(e.wait, in.enum_byte(3));
  if (v.from(7, 0, 0, 3)) {
    TRY_ASSIGN(e.bitness, in.enum_byte(5));
  }
  using R = InnoRunEntry;
  FlagBits f(in);
  TRY(f.flag(v.from(1, 2, 3), R::SHELL_EXECUTE));
  // isx versions gain this bit earlier, at 1.3.8.
  TRY(f.flag(v.from(1, 3, 9) || (v.isx() && v.from(1, 3, 8)), R::SKIP_IF_DOESNT_EXIST));
  for (const std::uint16_t bit :
       {R::POST_INSTALL, R::UNCHECKED, R::SKIP_IF_SILENT, R::SKIP_IF_NOT_SILENT})
    TRY(f.flag(v.from(2, 0), bit));
  TRY(f.flag(v.from(2, 0, 8), R::HIDE_WIZARD));
  TRY(f.flag(v.from(5, 1, 10) && v.before(7, 0, 0, 3), R::BITS_32));
  TRY(f.flag(v.from(5, 1, 10) && v.before(7, 0, 0, 3), R::BITS_64));
  TRY(f.flag(v.from(5, 2), R::RUN_AS_ORIGINAL_USER));
  TRY(f.flag(v.from(6, 1), R::DONT_LOG_PARAMETERS));
  TRY(f.flag(v.from(6, 3), R::LOG_OUTPUT));
  TRY(f.finish());
  // Run flag values stop at 0x800, so 16 bits hold them.
  e.flags = static_cast<std::uint16_t>(f.value() | bitness_flag(e.bitness, R::BITS_32, R::BITS_64));
  return e;
}

}  // namespace tarvok::inno
