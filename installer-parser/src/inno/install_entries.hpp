/*
 * Declares the kept fields of directory, icon, INI, registry, delete and run records, and the
 * readers that fill them from a FieldReader and a text encoding. The flag constants are the values
 * the readers OR into `flags`; they are not bit positions in the stream. Fields that a version
 * does not store keep their defaults, such as a permission index of -1 or an icon show command of
 * 1.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "inno/setup_entries.hpp"

// Directories, icons, INI and registry entries, deletes and run entries: what the installer does
// besides copying files.
namespace tarvok::inno {

struct InnoDirectoryEntry {
  Text name;
  // Filled only from 4.0.11 up to, but not including, 4.1; empty otherwise.
  Bytes permissions;
  std::uint32_t attributes = 0;
  // Stays -1 before 4.1, where no index is stored.
  std::int16_t permission = -1;
  std::uint8_t options = 0;
};
Result<InnoDirectoryEntry> read_directory_entry(FieldReader& in, TextEncoding encoding);

struct InnoIconEntry {
  // RUN_MINIMIZED has the highest value although it is read second.
  static constexpr std::uint8_t NEVER_UNINSTALL = 0x1, CREATE_ONLY_IF_FILE_EXISTS = 0x2,
                                USE_APP_PATHS = 0x4, FOLDER_SHORTCUT = 0x8,
                                EXCLUDE_FROM_SHOW_IN_NEW_INSTALL = 0x10, PREVENT_PINNING = 0x20,
                                HAS_APP_USER_MODEL_TOAST_ACTIVATOR_CLSID = 0x40,
                                RUN_MINIMIZED = 0x80;
  Text name, filename, parameters, working_dir, icon_file, comment, app_user_model_id,
      toast_activator_clsid;
  std::int32_t icon_index = 0;
  // Stays 1 for versions before 1.3.24, which do not store it.
  std::int32_t show_command = 1;
  std::uint8_t close_on_exit = 0;
  std::uint16_t hotkey = 0;
  std::uint8_t flags = 0;
};
Result<InnoIconEntry> read_icon_entry(FieldReader& in, TextEncoding encoding);

struct InnoIniEntry {
  // The reader puts the fixed WIN.INI path here when the record has no file name.
  std::string inifile;
  Text section, key, value;
  std::uint8_t options = 0;
};
Result<InnoIniEntry> read_ini_entry(FieldReader& in, TextEncoding encoding);

struct InnoRegistryEntry {
  static constexpr std::uint16_t BITS_32 = 0x400, BITS_64 = 0x800;
  Text key, name;
  Bytes value;
  Bytes permissions;
  // Below 8 after reading, with the top bit cleared.
  std::uint32_t root = 0;
  std::int16_t permission = -1;
  // 0 to 6 after reading.
  std::uint8_t type = 0;
  std::uint8_t bitness = 0;
  std::uint16_t flags = 0;
};
Result<InnoRegistryEntry> read_registry_entry(FieldReader& in, TextEncoding encoding);

struct InnoDeleteEntry {
  std::string name;
  std::uint8_t type = 0;
};
Result<InnoDeleteEntry> read_delete_entry(FieldReader& in, TextEncoding encoding);

struct InnoRunEntry {
  static constexpr std::uint16_t SHELL_EXECUTE = 0x1, SKIP_IF_DOESNT_EXIST = 0x2,
                                 POST_INSTALL = 0x4, UNCHECKED = 0x8, SKIP_IF_SILENT = 0x10,
                                 SKIP_IF_NOT_SILENT = 0x20, HIDE_WIZARD = 0x40, BITS_32 = 0x80,
                                 BITS_64 = 0x100, RUN_AS_ORIGINAL_USER = 0x200,
                                 DONT_LOG_PARAMETERS = 0x400, LOG_OUTPUT = 0x800;
  Text name, parameters, working_dir, run_once_id, status_message, verb, description, further_text;
  // Stays 0 for versions before 1.3.24.
  std::int32_t show_command = 0;
  std::uint8_t wait = 0;
  std::uint8_t bitness = 0;
  std::uint16_t flags = 0;
};
Result<InnoRunEntry> read_run_entry(FieldReader& in, TextEncoding encoding);

// The 16 bytes of an icon's class id as text, with byte-order-mark detection.
std::string decode_class_id(TextEncoding encoding, ByteView bytes);

}  // namespace tarvok::inno
