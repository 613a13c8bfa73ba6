/*
 * Reads the setup header's packed option flag bits into a SetupOptions bit set. Each row of the
 * table pairs an option with whether this header's version stores its bit. FlagBits is asked for
 * one bit per row, in file order, and only bits that come back set turn their option on. finish
 * then closes the bit field; the only version-dependent argument is 8 from 6.7 on and none before.
 */
#include "inno/setup_header.hpp"

namespace tarvok::inno {

// The option flags in file order, each with the versions that store it.
Status read_setup_options(FieldReader& in, SetupOptions& options) {
  using O = SetupOption;
  FlagBits f(in);
  const InnoVersion& v = in.version();
  // `present` is the version test for one option's bit.
  struct Gate {
    O option;
    bool present;
  };
  // Row order is the order of the bits in the file, so rows must not be reordered. A row may only
  // sit here if its `present` test is false for every version that lacks that bit. For example,
  // ALWAYS_RESTART is stored for 2.0.8 and 3.0.3 but not for 3.0.0, because before(3,0) and
  // from(3,0,3) are both false there.
  const Gate gates[] = {
      {O::DISABLE_STARTUP_PROMPT, true},
      {O::UNINSTALLABLE, v.before(5, 3, 10)},
      {O::CREATE_APP_DIR, true},
      {O::DISABLE_DIR_PAGE, v.before(5, 3, 3)},
      {O::DISABLE_DIR_EXISTS_WARNING, v.before(1, 3, 6)},
      {O::DISABLE_PROGRAM_GROUP_PAGE, v.before(5, 3, 3)},
      {O::ALLOW_NO_ICONS, true},
      {O::ALWAYS_RESTART, v.before(3, 0) || v.from(3, 0, 3)},
      {O::BACK_SOLID, v.before(1, 3, 3)},
      {O::ALWAYS_USE_PERSONAL_GROUP, true},
      {O::WINDOW_VISIBLE, v.before(6, 4, 0, 1)},
      {O::WINDOW_SHOW_CAPTION, v.before(6, 4, 0, 1)},
      {O::WINDOW_RESIZABLE, v.before(6, 4, 0, 1)},
      {O::WINDOW_START_MAXIMISED, v.before(6, 4, 0, 1)},
      {O::ENABLED_DIR_DOESNT_EXIST_WARNING, true},
      {O::DISABLE_APPEND_DIR, v.before(4, 1, 2)},
      {O::PASSWORD, true},
      {O::ALLOW_ROOT_DIRECTORY, v.from(1, 2, 6)},
      {O::DISABLE_FINISHED_PAGE, v.from(1, 2, 14)},
      {O::ADMIN_PRIVILEGES_REQUIRED, v.before(3, 0, 4)},
      {O::ALWAYS_CREATE_UNINSTALL_ICON, v.before(3, 0)},
      {O::OVERWRITE_UNINSTALL_REG_ENTRIES, v.before(1, 3, 6)},
      {O::CHANGES_ASSOCIATIONS, v.before(5, 6, 1)},
      {O::CREATE_UNINSTALL_REG_KEY, v.from(1, 3) && v.before(5, 3, 8)},
      {O::USE_PREVIOUS_APP_DIR, v.from(1, 3, 1) && v.before(6, 7)},
      {O::BACK_COLOR_HORIZONTAL, v.from(1, 3, 3) && v.before(6, 4, 0, 1)},
      {O::USE_PREVIOUS_GROUP, v.from(1, 3, 10) && v.before(6, 7)},
      {O::UPDATE_UNINSTALL_LOG_APP_NAME, v.from(1, 3, 20)},
      {O::USE_PREVIOUS_SETUP_TYPE,
       (v.from(2, 0) || (v.isx() && v.from(1, 3, 10))) && v.before(6, 7)},
      {O::DISABLE_READY_MEMO, v.from(2, 0)},
      {O::ALWAYS_SHOW_COMPONENTS_LIST, v.from(2, 0)},
      {O::FLAT_COMPONENTS_LIST, v.from(2, 0)},
      {O::SHOW_COMPONENT_SIZES, v.from(2, 0)},
      {O::USE_PREVIOUS_TASKS, v.from(2, 0) && v.before(6, 7)},
      {O::DISABLE_READY_PAGE, v.from(2, 0)},
      {O::ALWAYS_SHOW_DIR_ON_READY_PAGE, v.from(2, 0, 7)},
      {O::ALWAYS_SHOW_GROUP_ON_READY_PAGE, v.from(2, 0, 7)},
      {O::BZIP_USED, v.from(2, 0, 17) && v.before(4, 1, 5)},
      {O::ALLOW_UNC_PATH, v.from(2, 0, 18)},
      {O::USER_INFO_PAGE, v.from(3, 0)},
      {O::USE_PREVIOUS_USER_INFO, v.from(3, 0) && v.before(6, 7)},
      {O::UNINSTALL_RESTART_COMPUTER, v.from(3, 0, 1)},
      {O::RESTART_IF_NEEDED_BY_RUN, v.from(3, 0, 3)},
      {O::SHOW_TASKS_TREE_LINES, v.from(4, 0) || (v.isx() && v.from(3, 0, 3))},
      {O::DETECT_LANGUAGE_USING_LOCALE, v.from(4, 0, 1) && v.before(4, 0, 10)},
      {O::ALLOW_CANCEL_DURING_INSTALL, v.from(4, 0, 9)},
      {O::WIZARD_IMAGE_STRETCH, v.from(4, 1, 3)},
      {O::APPEND_DEFAULT_DIR_NAME, v.from(4, 1, 8)},
      {O::APPEND_DEFAULT_GROUP_NAME, v.from(4, 1, 8)},
      {O::ENCRYPTION_USED, v.from(4, 2, 2) && v.before(6, 5)},
      {O::CHANGES_ENVIRONMENT, v.from(5, 0, 4) && v.before(5, 6, 1)},
      {O::SHOW_UNDISPLAYABLE_LANGUAGES, v.from(5, 1, 7) && !v.unicode()},
      {O::SETUP_LOGGING, v.from(5, 1, 13)},
      {O::SIGNED_UNINSTALLER, v.from(5, 2, 1)},
      {O::USE_PREVIOUS_LANGUAGE, v.from(5, 3, 8)},
      {O::DISABLE_WELCOME_PAGE, v.from(5, 3, 9)},
      {O::CLOSE_APPLICATIONS, v.from(5, 5)},
      {O::RESTART_APPLICATIONS, v.from(5, 5)},
      {O::ALLOW_NETWORK_DRIVE, v.from(5, 5)},
      {O::FORCE_CLOSE_APPLICATIONS, v.from(5, 5, 7)},
      {O::APP_NAME_HAS_CONSTS, v.from(6, 0)},
      {O::USE_PREVIOUS_PRIVILEGES, v.from(6, 0)},
      {O::WIZARD_RESIZABLE, v.from(6, 0) && v.before(6, 6)},
      {O::UNINSTALL_LOGGING, v.from(6, 3)},
      {O::WIZARD_MODERN, v.from(6, 6)},
      {O::WIZARD_BORDER_STYLED, v.from(6, 6)},
      {O::WIZARD_KEEP_ASPECT_RATIO, v.from(6, 6)},
      {O::WIZARD_LIGHT_BUTTONS_UNSTYLED, v.from(6, 6) && v.before(6, 7)},
      {O::REDIRECTION_GUARD, v.from(6, 7)},
      {O::WIZARD_BEVELS_HIDDEN, v.from(6, 7)},
  };
  // Rows whose option is absent still call next with false, so FlagBits sees every gate in order.
  for (const auto& g : gates) {
    TRY_ASSIGN(const bool set, f.next(g.present));
    // Bits already set in `options` are never cleared; a bit that reads as zero just leaves the
    // option as it was.
    if (set) options.set(static_cast<std::size_t>(g.option));
  }
  return f.finish(v.from(6, 7) ? std::optional<std::size_t>(8) : std::nullopt);
}

}  // namespace tarvok::inno
