#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "inno/setup_entries.hpp"

namespace tarvok::inno {

struct InnoFileFlags {
  static constexpr std::uint64_t CONFIRM_OVERWRITE = 0x1, NEVER_UNINSTALL = 0x2,
                                 RESTART_REPLACE = 0x4, DELETE_AFTER_INSTALL = 0x8,
                                 REGISTER_SERVER = 0x10, REGISTER_TYPE_LIB = 0x20,
                                 SHARED_FILE = 0x40, COMPARE_TIME_STAMP = 0x80,
                                 FONT_IS_NOT_TRUE_TYPE = 0x100, SKIP_IF_SOURCE_DOESNT_EXIST = 0x200,
                                 OVERWRITE_READ_ONLY = 0x400, OVERWRITE_SAME_VERSION = 0x800,
                                 CUSTOM_DEST_NAME = 0x1000, ONLY_IF_DEST_FILE_EXISTS = 0x2000,
                                 NO_REG_ERROR = 0x4000, UNINS_RESTART_DELETE = 0x8000,
                                 ONLY_IF_DOESNT_EXIST = 0x10000, IGNORE_VERSION = 0x20000,
                                 PROMPT_IF_OLDER = 0x40000, DONT_COPY = 0x80000,
                                 UNINS_REMOVE_READ_ONLY = 0x100000,
                                 RECURSE_SUB_DIRS_EXTERNAL = 0x200000,
                                 REPLACE_SAME_VERSION_IF_CONTENTS_DIFFER = 0x400000,
                                 DONT_VERIFY_CHECKSUM = 0x800000,
                                 UNINS_NO_SHARED_FILE_PROMPT = 0x1000000,
                                 CREATE_ALL_SUB_DIRS = 0x2000000, BITS_32 = 0x4000000,
                                 BITS_64 = 0x8000000, EXTERNAL_SIZE_PRESET = 0x10000000,
                                 SET_NTFS_COMPRESSION = 0x20000000,
                                 UNSET_NTFS_COMPRESSION = 0x40000000, GAC_INSTALL = 0x80000000,
                                 DOWNLOAD = 0x100000000, EXTRACT_ARCHIVE = 0x200000000,
                                 IS_README_FILE = 0x8000000000000000;
};

// What the listing uses of a file entry. Every other field is read in its place and dropped, so
// that a table of thousands of entries stays small.
struct InnoFileEntry {
  // Location of a file without data in the installer.
  static constexpr std::uint32_t kNoData = 0xFFFFFFFF;

  Text destination;
  bool has_source = false;  // the script takes the file from outside the installer
  std::uint8_t file_type = 0;
  std::uint32_t location = 0;
  std::uint64_t external_size = 0;
  std::uint64_t flags = 0;
};

Result<InnoFileEntry> read_file_entry(FieldReader& in, TextEncoding encoding);

}  // namespace tarvok::inno
