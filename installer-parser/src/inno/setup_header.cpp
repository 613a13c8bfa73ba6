/*
 * Parses the setup header in its stored order: strings, counts, layout, settings, options, and for
 * versions before 1.3 the license and info texts last. Most texts are kept as raw bytes in
 * pending_texts, paired with the member they belong to, and decode_texts later decodes them with
 * one encoding. A few texts are decoded at once as windows-1252. Each kept buffer is reported
 * through in_.hold. Before some versions a setting is stored only as an option flag, so derive
 * runs after the options and fills such fields from the flags. The pre-1.3 text sizes read in
 * counts are used at the end of run.
 */
#include "inno/setup_header.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tarvok::inno {
namespace {

using O = SetupOption;

// From 6.6 the byte is stored as is for 0 to 2; earlier files store 0 or 1, which map to 3 or 4 (1
// becomes 4). Any other value fails.
Result<std::uint8_t> wizard_style(FieldReader& in) {
  TRY_ASSIGN(const std::uint8_t b, in.u8());
  if (in.version().from(6, 6)) {
    if (b <= 2) return b;
  } else if (b <= 1) {
    return static_cast<std::uint8_t>(b + 3);
  }
  return fail(fmt::format("Unknown Wizard style value: {}", b));
}

// From 4.2.6 the byte is the enum value itself for 0 to 4, 255 means Unknown, and anything else
// fails. Only 4.2.5 uses 0 stored, 1 BZip2, 2 LZMA1. Older stored bytes give 0 Zlib, 1 BZip2, and
// other values give Unknown.
Result<InnoCompression> compression_method(FieldReader& in) {
  const InnoVersion& v = in.version();
  TRY_ASSIGN(const std::uint8_t b, in.u8());
  if (v.from(4, 2, 6)) {
    if (b <= 4) return static_cast<InnoCompression>(b);
    if (b == 255) return InnoCompression::Unknown;
    return fail(invalid_enum_value());
  }
  if (v.is(4, 2, 5)) {
    if (b == 0) return InnoCompression::Stored;
    if (b == 1) return InnoCompression::BZip2;
    if (b == 2) return InnoCompression::LZMA1;
    return InnoCompression::Unknown;
  }
  if (b == 0) return InnoCompression::Zlib;
  if (b == 1) return InnoCompression::BZip2;
  return InnoCompression::Unknown;
}

template <std::size_t N>
Status fixed(FieldReader& in, std::array<std::uint8_t, N>& out) {
  return in.bytes(out);
}

// These texts are windows-1252 whatever the header's own text encoding will be.
Result<std::optional<std::string>> ansi_text(FieldReader& in) {
  return in.counted_text(TextEncoding::windows_1252);
}

class HeaderReader {
 public:
  HeaderReader(FieldReader& in, SetupHeader& h) : in_(in), h_(h), v_(in.version()) {}

  // The header keeps its texts for the whole reading: the reader holds them.
  Status text(SetupHeader::TextField field) {
    // An empty text is kept as an absent one. The memory charged is the buffer's capacity, not its
    // length.
    TRY_ASSIGN(Bytes bytes, in_.counted_bytes());
    TRY(in_.hold(bytes.capacity()));
    h_.pending_texts.emplace_back(
        field, bytes.empty() ? std::optional<Bytes>() : std::optional<Bytes>(std::move(bytes)));
    return {};
  }
  Status texts(std::initializer_list<SetupHeader::TextField> fields) {
    for (const auto f : fields) TRY(text(f));
    return {};
  }
  // Decoded immediately rather than deferred, and only a present text is charged to the reader.
  Status ansi(std::optional<std::string>& out) {
    TRY_ASSIGN(out, ansi_text(in_));
    if (out) TRY(in_.hold(out->capacity()));
    return {};
  }

  InnoResult<void> run();

 private:
  Status strings();
  Status counts();
  Status layout();
  InnoResult<void> settings();
  Status options();
  void derive();

  FieldReader& in_;
  SetupHeader& h_;
  const InnoVersion& v_;
  // The three pre-1.3 text sizes, filled by counts() and read back at the end of run().
  std::array<std::uint32_t, 3> old_text_sizes_{};
};

Status HeaderReader::strings() {
  using H = SetupHeader;
  // Files before 1.3 start with a word that is read and discarded.
  if (v_.before(1, 3)) TRY(in_.u32());
  TRY(texts({&H::app_name, &H::app_versioned_name}));
  if (v_.from(1, 3)) TRY(text(&H::app_id));
  TRY(text(&H::app_copyright));
  if (v_.from(1, 3)) TRY(texts({&H::app_publisher, &H::app_publisher_url}));
  if (v_.from(5, 1, 13)) TRY(text(&H::app_support_phone));
  if (v_.from(1, 3)) TRY(texts({&H::app_support_url, &H::app_updates_url, &H::app_version}));
  TRY(texts({&H::default_dir_name, &H::default_group_name}));
  if (v_.before(3, 0)) TRY(ansi(h_.uninstall_icon_name));
  TRY(text(&H::base_filename));
  // Between 1.3 and 5.2.5 the license and info texts sit here; from 5.2.5 they move after the
  // further texts, and before 1.3 they come at the header's end.
  if (v_.from(1, 3) && v_.before(5, 2, 5)) {
    TRY(ansi(h_.license_text));
    TRY(ansi(h_.info_before));
    TRY(ansi(h_.info_after));
  }
  if (v_.from(1, 3, 3)) TRY(text(&H::uninstall_files_dir));
  if (v_.from(1, 3, 6)) TRY(texts({&H::uninstall_display_name, &H::uninstall_display_icon}));
  if (v_.from(1, 3, 14)) TRY(text(&H::app_mutex));
  if (v_.from(3, 0)) TRY(texts({&H::default_user_name, &H::default_user_organisation}));
  if (v_.from(4, 0) || (v_.isx() && v_.from(3, 0, 6, 1))) TRY(text(&H::default_serial));
  if ((v_.from(4, 0) && v_.before(5, 2, 5)) || (v_.isx() && v_.from(1, 3, 24)))
    TRY(ansi(h_.compiled_code));
  if (v_.from(4, 2, 4)) TRY(texts({&H::readme_file, &H::contact, &H::comments, &H::modify_path}));
  if (v_.from(5, 3, 8)) TRY(text(&H::create_uninstall_reg_key));
  if (v_.from(5, 3, 10)) TRY(text(&H::uninstallable));
  if (v_.from(5, 5)) TRY(text(&H::close_applications_filter));
  if (v_.from(5, 5, 6)) TRY(text(&H::setup_mutex));
  if (v_.from(5, 6, 1)) TRY(texts({&H::changes_environment, &H::changes_associations}));
  if (v_.from(6, 3)) TRY(texts({&H::architectures_allowed_expr, &H::architectures_64bit_expr}));
  if (v_.from(6, 4, 2)) TRY(text(&H::further_text_1));
  if (v_.from(6, 5)) TRY(text(&H::further_text_2));
  if (v_.from(6, 7)) {
    TRY(texts({&H::further_text_3, &H::further_text_4, &H::further_text_5, &H::further_text_6,
               &H::further_text_7}));
  }
  if (v_.from(5, 2, 5)) {
    TRY(ansi(h_.license_text));
    TRY(ansi(h_.info_before));
    TRY(ansi(h_.info_after));
  }
  if (v_.from(5, 2, 1) && v_.before(5, 3, 10)) TRY(ansi(h_.uninstaller_signature));
  if (v_.from(5, 2, 5)) TRY(ansi(h_.compiled_code));
  // Non-unicode builds from 2.0.6 store a 32-byte lead-byte set, one bit for each of the 256 byte
  // values.
  if (v_.from(2, 0, 6) && !v_.unicode()) {
    std::array<std::uint8_t, 32> lead{};
    TRY(fixed(in_, lead));
    h_.lead_bytes = lead;
  }
  return {};
}

Status HeaderReader::counts() {
  // Before 4.0 no language count is stored: 2.0.1 and later imply one language, older versions
  // none.
  if (v_.from(4, 0)) {
    TRY_ASSIGN(h_.language_count, in_.u32());
  } else {
    h_.language_count = v_.from(2, 0, 1) ? 1 : 0;
  }
  if (v_.from(4, 2, 1)) {
    TRY_ASSIGN(h_.custom_message_count, in_.u32());
  }
  if (v_.from(4, 1)) {
    TRY_ASSIGN(h_.permission_count, in_.u32());
  }
  if (v_.from(2, 0) || v_.isx()) {
    TRY_ASSIGN(h_.type_count, in_.u32());
    TRY_ASSIGN(h_.component_count, in_.u32());
  }
  if (v_.from(2, 0) || (v_.isx() && v_.from(1, 3, 17))) {
    TRY_ASSIGN(h_.task_count, in_.u32());
  }
  TRY_ASSIGN(h_.directory_count, in_.u32());
  if (v_.from(6, 5)) {
    TRY_ASSIGN(h_.issig_key_count, in_.u32());
  }
  // These nine counts are read in this fixed order for every version.
  for (std::uint32_t* count :
       {&h_.file_count, &h_.data_entry_count, &h_.icon_count, &h_.ini_count, &h_.registry_count,
        &h_.delete_count, &h_.uninstall_delete_count, &h_.run_count, &h_.uninstall_run_count}) {
    TRY_ASSIGN(*count, in_.u32());
  }
  if (v_.from(7, 0, 0, 3)) {
    TRY_ASSIGN(h_.further_value, in_.u32());
  }
  // Only pre-1.3 headers carry these sizes; the texts they measure are read after the options.
  if (v_.before(1, 3)) {
    for (auto& size : old_text_sizes_) {
      TRY_ASSIGN(size, in_.u32());
    }
  }
  return {};
}

Status HeaderReader::layout() {
  TRY(in_.skip_windows_version_range());
  if (v_.before(6, 4, 0, 1)) {
    TRY_ASSIGN(h_.back_color, in_.i32());
  }
  if (v_.from(1, 3, 3) && v_.before(6, 4, 0, 1)) {
    TRY_ASSIGN(h_.back_color2, in_.i32());
  }
  // image_back_color is read as unsigned before 5.5.7 and again as signed from 6.5.2; versions in
  // between leave it at its default.
  if (v_.before(5, 5, 7)) {
    TRY_ASSIGN(h_.image_back_color, in_.u32());
  }
  if ((v_.from(2, 0) && v_.before(5, 0, 4)) || v_.isx()) {
    TRY_ASSIGN(h_.small_image_back_color, in_.u32());
  }
  // The wizard style sits before the resize fields in 6.0 to 6.6 and after them from 6.6, so
  // exactly one of the two reads happens.
  if (v_.from(6, 0) && v_.before(6, 6)) {
    TRY_ASSIGN(h_.wizard_style, wizard_style(in_));
  }
  if (v_.from(6, 0)) {
    TRY_ASSIGN(h_.wizard_resize_x, in_.u32());
    TRY_ASSIGN(h_.wizard_resize_y, in_.u32());
  }
  if (v_.from(6, 6)) {
    TRY_ASSIGN(h_.wizard_style, wizard_style(in_));
  }
  if (v_.from(5, 5, 7)) {
    TRY_ASSIGN(h_.image_alpha_format, in_.enum_byte(3));
  }
  // Only 6.4.x stores a password test, a salt, an iteration count and a nonce, and encryption use
  // is set to None for those versions.
  if (v_.from(6, 4) && v_.before(6, 5)) {
    TRY_ASSIGN(h_.password_test, in_.u32());
    TRY(fixed(in_, h_.kdf_salt));
    TRY_ASSIGN(h_.kdf_iterations, in_.u32());
    TRY(fixed(in_, h_.base_nonce));
    h_.encryption_use = EncryptionUse::None;
  }
  if (v_.before(6, 4)) {
    // The password hash is 20 bytes from 5.3.9, 16 from 4.2, 4 before; for example, 5.0 reads 16
    // bytes.
    h_.password_hash.resize(v_.from(5, 3, 9) ? 20 : v_.from(4, 2) ? 16 : 4);
    TRY(in_.bytes(h_.password_hash));
  }
  if (v_.from(4, 2, 2) && v_.before(6, 4)) TRY(fixed(in_, h_.password_salt));
  if (v_.from(6, 5, 2)) {
    TRY_ASSIGN(h_.image_back_color, in_.i32());
    TRY_ASSIGN(h_.small_image_back_color, in_.i32());
  }
  if (v_.from(6, 7)) {
    TRY_ASSIGN(h_.third_color, in_.i32());
  }
  if (v_.from(6, 6)) {
    TRY_ASSIGN(h_.further_values[0], in_.i32());
    TRY_ASSIGN(h_.further_values[1], in_.i32());
  }
  if (v_.from(6, 7)) {
    TRY_ASSIGN(h_.third_further_value, in_.i32());
  }
  if (v_.from(6, 6, 1)) {
    TRY_ASSIGN(h_.further_byte, in_.u8());
  }
  if (v_.from(6, 7)) {
    TRY_ASSIGN(h_.second_further_byte, in_.u8());
    TRY_ASSIGN(h_.further_setting, in_.enum_byte(3));
  }
  return {};
}

InnoResult<void> HeaderReader::settings() {
  // From 4.0 the extra disk space is 64-bit.
  INNO_TRY_ASSIGN(h_.extra_disk_space, as_inno(in_.u32_or_u64(v_.from(4, 0))));
  if (v_.from(4, 0)) {
    INNO_TRY_ASSIGN(h_.slices_per_disk, as_inno(in_.u32()));
    // A value outside 1 to 26 fails with its own error rather than a read error.
    if (h_.slices_per_disk < 1 || h_.slices_per_disk > 26)
      return inno_fail(InnoReadError::invalid_slices_per_disk(h_.slices_per_disk));
  }
  // The steps return Status so TRY can be used; the result is converted to InnoResult once at the
  // end.
  auto step = [&]() -> Status {
    if ((v_.from(2, 0) && v_.before(5, 0)) || (v_.isx() && v_.from(1, 3, 4))) {
      TRY_ASSIGN(h_.install_verbosity, in_.enum_byte(3));
    }
    if (v_.from(1, 3)) {
      TRY_ASSIGN(h_.uninstall_log_mode, in_.enum_byte(3));
    }
    if ((v_.from(2, 0) && v_.before(5, 0)) || (v_.isx() && v_.from(1, 3, 13) && v_.before(5, 0))) {
      TRY_ASSIGN(h_.uninstall_style, wizard_style(in_));
    } else if (v_.from(5, 0)) {
      // From 5.0 no style byte is stored and the uninstall style is fixed at 4.
      h_.uninstall_style = 4;
    }
    if (v_.from(1, 3, 6)) {
      TRY_ASSIGN(h_.dir_exists_warning, in_.enum_byte(3));
    }
    if (v_.isx() && v_.from(2, 0, 10) && v_.before(3, 0)) TRY(in_.u32());
    if (v_.from(3, 0) && v_.before(3, 0, 3)) {
      TRY_ASSIGN(const std::uint8_t restart, in_.u8());
      // Only 3.0 to 3.0.3 store this byte. A 0 sets restart-if-needed-by-run, a 2 sets
      // always-restart, and other values set neither.
      if (restart == 0) h_.options.set(static_cast<std::size_t>(O::RESTART_IF_NEEDED_BY_RUN));
      if (restart == 2) h_.options.set(static_cast<std::size_t>(O::ALWAYS_RESTART));
    }
    if (v_.from(3, 0, 4) || (v_.isx() && v_.from(3, 0, 3))) {
      TRY_ASSIGN(h_.privileges_required, in_.enum_byte(4));
    }
    if (v_.from(5, 7)) {
      TRY_ASSIGN(h_.privileges_required_overrides, in_.u8());
    }
    if (v_.from(4, 0, 10)) {
      TRY_ASSIGN(h_.show_language_dialog, in_.enum_byte(3));
      TRY_ASSIGN(h_.language_detection, in_.enum_byte(3));
    }
    if (v_.from(4, 1, 5)) {
      TRY_ASSIGN(h_.compression, compression_method(in_));
    }
    if (v_.from(5, 1) && v_.before(6, 3)) {
      TRY_ASSIGN(const std::uint8_t allowed, in_.u8());
      TRY_ASSIGN(const std::uint8_t wide, in_.u8());
      h_.architectures_allowed = convert_architectures(allowed);
      h_.architectures_64bit = convert_architectures(wide);
    } else if (v_.before(5, 1)) {
      // Before 5.1 both sets come from 0x1F. That converts to 0x40 | 0x10 | 0x02 = 0x52.
      h_.architectures_allowed = h_.architectures_64bit = convert_architectures(0x1F);
    }
    if (v_.from(5, 2, 1) && v_.before(5, 3, 10)) {
      TRY_ASSIGN(h_.signed_uninstaller_size, in_.u32());
      TRY_ASSIGN(h_.signed_uninstaller_checksum, in_.u32());
    }
    if (v_.from(5, 3, 3)) {
      TRY_ASSIGN(h_.disable_dir_page, in_.enum_byte(3));
      TRY_ASSIGN(h_.disable_program_group_page, in_.enum_byte(3));
    }
    // The display size is 64-bit from 5.5, 32-bit from 5.3.6, and absent before.
    if (v_.from(5, 5)) {
      TRY_ASSIGN(h_.uninstall_display_size, in_.u64());
    } else if (v_.from(5, 3, 6)) {
      TRY_ASSIGN(h_.uninstall_display_size, in_.u32());
    }
    // Unicode builds of exactly 5.3.10, 5.4.2 and 5.5.0 carry one more byte here, which is read
    // and dropped.
    if (v_.unicode() && (v_.is(5, 3, 10) || v_.is(5, 4, 2) || v_.is(5, 5, 0))) TRY(in_.u8());
    return {};
  };
  return as_inno(step());
}

Status HeaderReader::options() {
  return read_setup_options(in_, h_.options);
}

// Needs the options read first. For versions that store a setting only as a flag, the field is set
// from it: privileges 2 or 0, language dialog 2 or 1, detection 1 or 0, the page switches 2 or 1,
// and compression BZip2 or Zlib.
void HeaderReader::derive() {
  auto has = [&](O o) { return h_.has(o); };
  auto add = [&](O o) { h_.options.set(static_cast<std::size_t>(o)); };
  if (v_.before(4, 0, 9)) add(O::ALLOW_CANCEL_DURING_INSTALL);
  if (v_.before(5, 5)) add(O::ALLOW_NETWORK_DRIVE);
  if (v_.before(3, 0, 4)) h_.privileges_required = has(O::ADMIN_PRIVILEGES_REQUIRED) ? 2 : 0;
  if (v_.before(4, 0, 10)) {
    h_.show_language_dialog = has(O::SHOW_LANGUAGE_DIALOG) ? 2 : 1;
    h_.language_detection = has(O::DETECT_LANGUAGE_USING_LOCALE) ? 1 : 0;
  }
  if (v_.before(4, 1, 5))
    h_.compression = has(O::BZIP_USED) ? InnoCompression::BZip2 : InnoCompression::Zlib;
  if (v_.before(5, 3, 3)) {
    h_.disable_dir_page = has(O::DISABLE_DIR_PAGE) ? 2 : 1;
    h_.disable_program_group_page = has(O::DISABLE_PROGRAM_GROUP_PAGE) ? 2 : 1;
  }
}

// The steps must run in this order because each continues where the previous one stopped in the
// stream.
InnoResult<void> HeaderReader::run() {
  INNO_TRY(as_inno(strings()));
  INNO_TRY(as_inno(counts()));
  INNO_TRY(as_inno(layout()));
  INNO_TRY(settings());
  INNO_TRY(as_inno(options()));
  derive();
  // For pre-1.3 headers the three texts follow the options, with lengths taken from
  // old_text_sizes_, and are decoded as windows-1252.
  if (v_.before(1, 3)) {
    std::optional<std::string>* old[] = {&h_.license_text, &h_.info_before, &h_.info_after};
    for (std::size_t i = 0; i < 3; ++i) {
      INNO_TRY_ASSIGN(const Bytes bytes, as_inno(in_.gathered(old_text_sizes_[i])));
      INNO_TRY_ASSIGN(*old[i], as_inno(in_.decoded(TextEncoding::windows_1252, bytes)));
      INNO_TRY(as_inno(in_.hold((*old[i])->capacity())));
    }
  }
  return {};
}

}  // namespace

// Unset, and any value outside the named cases, give an empty name.
std::string_view encryption_use_name(EncryptionUse use) {
  switch (use) {
    case EncryptionUse::None:
      return "None";
    case EncryptionUse::Files:
      return "Files";
    case EncryptionUse::Full:
      return "Full";
    case EncryptionUse::Unset:
      break;
  }
  return "";
}

// Maps the stored architecture bits to a new set: bit 1 to 0x40, bit 2 or 3 to 0x10, bit 4 to
// 0x02, and bit 0 is ignored. For example, 0x1F gives 0x52 and 0x04 gives 0x10.
std::uint32_t convert_architectures(std::uint8_t flags) {
  std::uint32_t out = 0;
  if (flags & 2) out |= 0x40;
  if (flags & (4 | 8)) out |= 0x10;
  if (flags & 16) out |= 0x02;
  return out;
}

void SetupHeader::decode_texts(TextEncoding encoding) {
  // Assigns each pending text through its member pointer, then empties the list so a second call
  // changes nothing.
  for (auto& [field, bytes] : pending_texts) this->*field = decode_optional_text(encoding, bytes);
  pending_texts.clear();
}

std::uint64_t SetupHeader::pending_size() const {
  std::uint64_t size = 0;
  // Sums the raw byte lengths still waiting for decoding; absent texts add zero.
  for (const auto& [field, bytes] : pending_texts) size += bytes ? bytes->size() : 0;
  return size;
}

// The returned header still holds its deferred texts undecoded in pending_texts until decode_texts
// is called.
InnoResult<SetupHeader> read_setup_header(FieldReader& in) {
  SetupHeader h;
  HeaderReader reader(in, h);
  INNO_TRY(reader.run());
  return h;
}

}  // namespace tarvok::inno
