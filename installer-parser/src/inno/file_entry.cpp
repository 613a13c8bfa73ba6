/*
 * Reads one file entry field by field, in the stored order, with the version deciding which fields
 * and flag bits exist. Fields carry no tags, so the sequence of reads must match the layout
 * exactly or every later field is misread. Only the destination, whether a source is named, the
 * location, the external size, the flags and the file type are kept; the rest is skipped in place.
 * The flags merge the packed bit set with flags implied by the old copy-mode byte and the newer
 * bitness byte.
 */
#include "inno/file_entry.hpp"

namespace tarvok::inno {

Result<InnoFileEntry> read_file_entry(FieldReader& in, TextEncoding enc) {
  const InnoVersion& v = in.version();
  InnoFileEntry e;
  // Versions before 1.3 put a 4-byte value ahead of the record, read and dropped.
  if (v.before(1, 3)) TRY(in.u32());
  // Only the source's length is kept: nonzero means the entry names a source.
  TRY_ASSIGN(const std::uint32_t source_length, in.skip_counted_strict());
  e.has_source = source_length != 0;
  TRY_ASSIGN(e.destination, in.counted_text(enc));
  TRY(in.skip_counted_strict());                       // install font name
  if (v.from(5, 2, 5)) TRY(in.skip_counted_strict());  // strong assembly name
  TRY(in.skip_entry_conditions());
  if (v.from(6, 5)) {
    // Excludes, download signature source, user name and password, extract-archive password,
    // then the verification block: allowed keys, SHA-256 digest, kind.
    for (int i = 0; i < 6; ++i) TRY(in.skip_counted_strict());
    TRY(in.skip(32));
    // The verification kind must be 0, 1 or 2.
    TRY(in.enum_byte(3));
  }
  TRY(in.skip_windows_version_range());
  TRY_ASSIGN(e.location, in.u32());
  TRY(in.u32());  // attributes
  // 8 bytes from 4.0, 4 bytes before.
  TRY_ASSIGN(e.external_size, in.u32_or_u64(v.from(4, 0)));
  std::uint64_t implied = 0;
  using F = InnoFileFlags;
  // Before 3.0.5 a copy-mode byte (0 to 3) stands for flags, e.g. mode 1 implies
  // ONLY_IF_DOESNT_EXIST and PROMPT_IF_OLDER, and mode 3 implies none. From 3.0.5 these are flag
  // bits of their own.
  if (v.before(3, 0, 5)) {
    TRY_ASSIGN(const std::uint8_t copy_mode, in.enum_byte(4));
    constexpr std::uint64_t by_mode[] = {F::PROMPT_IF_OLDER,
                                         F::ONLY_IF_DOESNT_EXIST | F::PROMPT_IF_OLDER,
                                         F::IGNORE_VERSION | F::PROMPT_IF_OLDER, 0};
    implied |= by_mode[copy_mode];
  }
  if (v.from(4, 1)) TRY(in.i16());  // permission index
  if (v.from(7, 0, 0, 3)) {
    TRY_ASSIGN(const std::uint8_t bitness, in.enum_byte(5));
    implied |= bitness_flag(bitness, F::BITS_32, F::BITS_64);
  }
  FlagBits f(in);
  // These seven bits are present in every version and fill bits 0 to 6.
  for (const std::uint64_t bit :
       {F::CONFIRM_OVERWRITE, F::NEVER_UNINSTALL, F::RESTART_REPLACE, F::DELETE_AFTER_INSTALL,
        F::REGISTER_SERVER, F::REGISTER_TYPE_LIB, F::SHARED_FILE})
    TRY(f.flag(true, bit));
  // Stored here for pre-2.0 non-isx versions, yet kept as the top bit of the 64-bit flags.
  TRY(f.flag(v.before(2, 0) && !v.isx(), F::IS_README_FILE));
  TRY(f.flag(true, F::COMPARE_TIME_STAMP));
  TRY(f.flag(true, F::FONT_IS_NOT_TRUE_TYPE));
  TRY(f.flag(v.from(1, 2, 5), F::SKIP_IF_SOURCE_DOESNT_EXIST));
  TRY(f.flag(v.from(1, 2, 6), F::OVERWRITE_READ_ONLY));
  TRY(f.flag(v.from(1, 3, 21), F::OVERWRITE_SAME_VERSION));
  TRY(f.flag(v.from(1, 3, 21), F::CUSTOM_DEST_NAME));
  TRY(f.flag(v.from(1, 3, 25), F::ONLY_IF_DEST_FILE_EXISTS));
  TRY(f.flag(v.from(2, 0, 5), F::NO_REG_ERROR));
  TRY(f.flag(v.from(3, 0, 1), F::UNINS_RESTART_DELETE));
  TRY(f.flag(v.from(3, 0, 5), F::ONLY_IF_DOESNT_EXIST));
  TRY(f.flag(v.from(3, 0, 5), F::IGNORE_VERSION));
  TRY(f.flag(v.from(3, 0, 5), F::PROMPT_IF_OLDER));
  TRY(f.flag(v.from(4, 0) || (v.isx() && v.from(3, 0, 6)), F::DONT_COPY));
  TRY(f.flag(v.from(4, 0, 5), F::UNINS_REMOVE_READ_ONLY));
  TRY(f.flag(v.from(4, 1, 8), F::RECURSE_SUB_DIRS_EXTERNAL));
  TRY(f.flag(v.from(4, 2, 1), F::REPLACE_SAME_VERSION_IF_CONTENTS_DIFFER));
  TRY(f.flag(v.from(4, 2, 5), F::DONT_VERIFY_CHECKSUM));
  TRY(f.flag(v.from(5, 0, 3), F::UNINS_NO_SHARED_FILE_PROMPT));
  TRY(f.flag(v.from(5, 1), F::CREATE_ALL_SUB_DIRS));
  TRY(f.flag(v.from(5, 1, 2) && v.before(7, 0, 0, 3), F::BITS_32));
  TRY(f.flag(v.from(5, 1, 2) && v.before(7, 0, 0, 3), F::BITS_64));
  TRY(f.flag(v.from(5, 2), F::EXTERNAL_SIZE_PRESET));
  TRY(f.flag(v.from(5, 2), F::SET_NTFS_COMPRESSION));
  TRY(f.flag(v.from(5, 2), F::UNSET_NTFS_COMPRESSION));
  TRY(f.flag(v.from(5, 2, 5), F::GAC_INSTALL));
  TRY(f.flag(v.from(6, 5), F::DOWNLOAD));
  TRY(f.flag(v.from(6, 5), F::EXTRACT_ARCHIVE));
  // From 6.7 the set is padded to 8 bytes; before that, only a 3-byte set gains a fourth.
  TRY(f.finish(v.from(6, 7) ? std::optional<std::size_t>(8) : std::nullopt));
  // The implied flags are ORed in after the bits, so a flag set either way ends up set.
  e.flags = f.value() | implied;
  TRY_ASSIGN(e.file_type, in.enum_byte(3));
  return e;
}

}  // namespace tarvok::inno
