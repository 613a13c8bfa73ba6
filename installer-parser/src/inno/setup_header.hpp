/*
 * Declares what is read from the front of an Inno installer's setup information: the optional
 * encryption header that follows the version text, the bit set of setup options, and SetupHeader
 * with its texts, entry counts, colours and settings. read_setup_header fills a SetupHeader from a
 * FieldReader, and read_setup_options turns the header's packed flag bits into a SetupOptions.
 * Most texts are not decoded right away. They wait as raw bytes in pending_texts until
 * decode_texts is given the entry encoding, and pending_size reports how many bytes are still
 * waiting.
 */
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "inno/error.hpp"
#include "inno/fields.hpp"
#include "inno/text.hpp"
#include "platform/read_window.hpp"

namespace tarvok::inno {

// Unset (255) is the starting value of SetupHeader::encryption_use and is distinct from None;
// EncryptionHeader starts at None instead.
enum class EncryptionUse : std::uint8_t { None = 0, Files = 1, Full = 2, Unset = 255 };
std::string_view encryption_use_name(EncryptionUse use);

// Its fields add up to 4+1+16+4+24+4 = 53 bytes, the amount read_setup_info moves past after
// reading it.
struct EncryptionHeader {
  std::uint32_t checksum = 0;
  EncryptionUse use = EncryptionUse::None;
  std::array<std::uint8_t, 16> salt{};
  std::uint32_t iterations = 0;
  std::array<std::uint8_t, 24> base_nonce{};
  std::uint32_t password_test = 0;
};

// Reads the header at `position` (right after the version text).
InnoResult<EncryptionHeader> read_encryption_header(ReadWindow& file, std::uint64_t position);

// The order here is only the bit index inside SetupOptions, and kCount, which must stay last,
// sizes the bit set. read_setup_options sets bits by name from its own table in file order, so a
// new option must also be given a row in that table.
enum class SetupOption {
  DISABLE_STARTUP_PROMPT,
  UNINSTALLABLE,
  CREATE_APP_DIR,
  DISABLE_DIR_PAGE,
  DISABLE_DIR_EXISTS_WARNING,
  DISABLE_PROGRAM_GROUP_PAGE,
  ALLOW_NO_ICONS,
  ALWAYS_RESTART,
  BACK_SOLID,
  ALWAYS_USE_PERSONAL_GROUP,
  WINDOW_VISIBLE,
  WINDOW_SHOW_CAPTION,
  WINDOW_RESIZABLE,
  WINDOW_START_MAXIMISED,
  ENABLED_DIR_DOESNT_EXIST_WARNING,
  DISABLE_APPEND_DIR,
  PASSWORD,
  ALLOW_ROOT_DIRECTORY,
  DISABLE_FINISHED_PAGE,
  ADMIN_PRIVILEGES_REQUIRED,
  ALWAYS_CREATE_UNINSTALL_ICON,
  OVERWRITE_UNINSTALL_REG_ENTRIES,
  CHANGES_ASSOCIATIONS,
  CREATE_UNINSTALL_REG_KEY,
  USE_PREVIOUS_APP_DIR,
  BACK_COLOR_HORIZONTAL,
  USE_PREVIOUS_GROUP,
  UPDATE_UNINSTALL_LOG_APP_NAME,
  USE_PREVIOUS_SETUP_TYPE,
  DISABLE_READY_MEMO,
  ALWAYS_SHOW_COMPONENTS_LIST,
  FLAT_COMPONENTS_LIST,
  SHOW_COMPONENT_SIZES,
  USE_PREVIOUS_TASKS,
  DISABLE_READY_PAGE,
  ALWAYS_SHOW_DIR_ON_READY_PAGE,
  ALWAYS_SHOW_GROUP_ON_READY_PAGE,
  BZIP_USED,
  ALLOW_UNC_PATH,
  USER_INFO_PAGE,
  USE_PREVIOUS_USER_INFO,
  UNINSTALL_RESTART_COMPUTER,
  RESTART_IF_NEEDED_BY_RUN,
  SHOW_TASKS_TREE_LINES,
  DETECT_LANGUAGE_USING_LOCALE,
  ALLOW_CANCEL_DURING_INSTALL,
  WIZARD_IMAGE_STRETCH,
  APPEND_DEFAULT_DIR_NAME,
  APPEND_DEFAULT_GROUP_NAME,
  ENCRYPTION_USED,
  CHANGES_ENVIRONMENT,
  SHOW_UNDISPLAYABLE_LANGUAGES,
  SETUP_LOGGING,
  SIGNED_UNINSTALLER,
  USE_PREVIOUS_LANGUAGE,
  DISABLE_WELCOME_PAGE,
  CLOSE_APPLICATIONS,
  RESTART_APPLICATIONS,
  ALLOW_NETWORK_DRIVE,
  FORCE_CLOSE_APPLICATIONS,
  APP_NAME_HAS_CONSTS,
  USE_PREVIOUS_PRIVILEGES,
  WIZARD_RESIZABLE,
  UNINSTALL_LOGGING,
  WIZARD_MODERN,
  WIZARD_BORDER_STYLED,
  WIZARD_KEEP_ASPECT_RATIO,
  WIZARD_LIGHT_BUTTONS_UNSTYLED,
  REDIRECTION_GUARD,
  WIZARD_BEVELS_HIDDEN,
  SHOW_LANGUAGE_DIALOG,
  kCount
};

using SetupOptions = std::bitset<static_cast<std::size_t>(SetupOption::kCount)>;

// Everything read_setup_header takes from the header stream before the entry tables. The defaults
// below are the values kept when a version does not store a field.
struct SetupHeader {
  // Texts, decoded with the entry encoding once the languages are known (decode_texts).
  std::optional<std::string> app_name, app_versioned_name, app_id, app_copyright, app_publisher,
      app_publisher_url, app_support_phone, app_support_url, app_updates_url, app_version,
      default_dir_name, default_group_name, base_filename, uninstall_files_dir,
      uninstall_display_name, uninstall_display_icon, app_mutex, default_user_name,
      default_user_organisation, default_serial, readme_file, contact, comments, modify_path,
      create_uninstall_reg_key, uninstallable, close_applications_filter, setup_mutex,
      changes_environment, changes_associations, architectures_allowed_expr,
      architectures_64bit_expr, further_text_1, further_text_2, further_text_3, further_text_4,
      further_text_5, further_text_6, further_text_7;
  // Texts stored as windows-1252.
  std::optional<std::string> uninstall_icon_name, license_text, info_before, info_after,
      compiled_code, uninstaller_signature;
  // Empty unless the version stores these 32 bytes.
  std::optional<std::array<std::uint8_t, 32>> lead_bytes;

  // One entry count per table, all zero until the header is read.
  std::uint32_t language_count = 0, custom_message_count = 0, permission_count = 0, type_count = 0,
                component_count = 0, task_count = 0, directory_count = 0, issig_key_count = 0,
                file_count = 0, data_entry_count = 0, icon_count = 0, ini_count = 0,
                registry_count = 0, delete_count = 0, uninstall_delete_count = 0, run_count = 0,
                uninstall_run_count = 0;
  std::optional<std::uint32_t> further_value;

  std::int32_t back_color = 0, back_color2 = 0;
  std::int64_t image_back_color = 0, small_image_back_color = 0;
  std::uint8_t wizard_style = 0;
  // Both default to 100, not zero, for versions that store no resize values.
  std::uint32_t wizard_resize_x = 100, wizard_resize_y = 100;
  std::uint8_t image_alpha_format = 0;
  std::uint32_t password_test = 0;
  std::array<std::uint8_t, 16> kdf_salt{};
  std::uint32_t kdf_iterations = 0;
  std::array<std::uint8_t, 24> base_nonce{};
  Bytes password_hash;
  std::array<std::uint8_t, 8> password_salt{};
  std::int32_t third_color = 0;
  std::array<std::int32_t, 2> further_values{};
  std::int32_t third_further_value = 0;
  std::optional<std::uint8_t> further_byte, second_further_byte;
  // Defaults to 255 rather than 0.
  std::uint8_t further_setting = 255;
  std::uint64_t extra_disk_space = 0;
  // Defaults to 1.
  std::uint32_t slices_per_disk = 1;
  std::uint8_t install_verbosity = 0, uninstall_log_mode = 0, uninstall_style = 0,
               dir_exists_warning = 0, privileges_required = 0, privileges_required_overrides = 0,
               show_language_dialog = 0, language_detection = 0;
  InnoCompression compression = InnoCompression::Zlib;
  std::uint32_t architectures_allowed = 0, architectures_64bit = 0;
  std::uint32_t signed_uninstaller_size = 0, signed_uninstaller_checksum = 0;
  std::uint8_t disable_dir_page = 0, disable_program_group_page = 0;
  std::uint64_t uninstall_display_size = 0;
  SetupOptions options;
  // Starts as Unset. InnoSetupInfo::encryption_use prefers the separate encryption header's value
  // whenever that header was read.
  EncryptionUse encryption_use = EncryptionUse::Unset;

  // Tests the bit at the option's enum position.
  bool has(SetupOption o) const { return options.test(static_cast<std::size_t>(o)); }
  // Moves each text in pending_texts into its field, decoded with `encoding`.
  void decode_texts(TextEncoding encoding);
  // The bytes of the texts decode_texts has still to decode.
  std::uint64_t pending_size() const;

  // Raw bytes of the texts until decode_texts runs.
  using TextField = std::optional<std::string> SetupHeader::*;
  // Each pair names a text field through a member pointer and holds its raw bytes, which may be
  // empty; entries stay here until decode_texts runs.
  std::vector<std::pair<TextField, std::optional<Bytes>>> pending_texts;
};

InnoResult<SetupHeader> read_setup_header(FieldReader& in);

// The option flag bits of the header, padded as the version stores them.
Status read_setup_options(FieldReader& in, SetupOptions& options);

// The architecture byte as the header keeps it.
std::uint32_t convert_architectures(std::uint8_t flags);

}  // namespace tarvok::inno
