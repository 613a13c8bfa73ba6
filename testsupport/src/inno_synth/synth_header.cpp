// The setup header of a synthetic installer, field by field with the versions that store it.
#include "inno_synth/synth_detail.hpp"

namespace tarvok::test::inno_synth::detail {

// Writes the setup header fields in the exact order they are stored, choosing each one by the
// SynthVersion in v_. The line order is the layout, so moving a line shifts every later offset for
// the versions it applies to.
void Records::setup_header() {
  const SynthVersion& v = v_;
  // Before 1.3 the header opens with a u32 0, and the same versions later get twelve zero bytes
  // for the three old text sizes.
  when(v.lt(1, 3), [&] { w.u32(0); });
  // When app_name_bytes is given, it goes out as-is behind a u32 length instead of through text,
  // so a test can set the exact stored bytes.
  if (!s_.app_name_bytes.empty()) {
    w.counted(s_.app_name_bytes);
  } else {
    text(s_.app_name);
  }
  // The second string is the name with " 1.0" added, e.g. "Synth 1.0" for app_name "Synth".
  text(s_.app_name + " 1.0");
  // Each texts(n) stands in for n string fields. The strings a version has are the named ones plus
  // the n of every gate that holds.
  when(v.ge(1, 3), [&] { texts(1); });
  texts(1);
  when(v.ge(1, 3), [&] { texts(2); });
  when(v.ge(5, 1, 13), [&] { texts(1); });
  when(v.ge(1, 3), [&] { texts(3); });
  text("{pf}\\Synth");
  texts(1);
  when(v.lt(3, 0), [&] { texts(1); });
  text("setup");
  // These three strings sit here only up to 5.2.5. From 5.2.5 on, three strings come after the 6.7
  // group instead, followed by one more.
  when(v.ge(1, 3) && v.lt(5, 2, 5), [&] { texts(3); });
  when(v.ge(1, 3, 3), [&] { texts(1); });
  when(v.ge(1, 3, 6), [&] { texts(2); });
  when(v.ge(1, 3, 14), [&] { texts(1); });
  when(v.ge(3, 0), [&] { texts(2); });
  // isx marks the Extensions variant, whose own version numbers bring some fields in apart from
  // the main line, as here from 3.0.6.1.
  when(v.ge(4, 0) || (v.isx && v.ge(3, 0, 6, 1)), [&] { texts(1); });
  when((v.ge(4, 0) && v.lt(5, 2, 5)) || (v.isx && v.ge(1, 3, 24)), [&] { texts(1); });
  when(v.ge(4, 2, 4), [&] { texts(4); });
  when(v.ge(5, 3, 8), [&] { texts(1); });
  when(v.ge(5, 3, 10), [&] { texts(1); });
  when(v.ge(5, 5), [&] { texts(1); });
  when(v.ge(5, 5, 6), [&] { texts(1); });
  when(v.ge(5, 6, 1), [&] { texts(2); });
  when(v.ge(6, 3), [&] { text("x64compatible"), text("x64compatible"); });
  when(v.ge(6, 4, 2), [&] { texts(1); });
  when(v.ge(6, 5), [&] { texts(1); });
  when(v.ge(6, 7), [&] { texts(5); });
  when(v.ge(5, 2, 5), [&] { texts(3); });
  when(v.ge(5, 2, 1) && v.lt(5, 3, 10), [&] { texts(1); });
  when(v.ge(5, 2, 5), [&] { texts(1); });
  when(v.ge(2, 0, 6) && !v.wide(), [&] { w.zeros(32); });
  // Counts.
  auto count = [&](std::size_t n) { w.u32(static_cast<std::uint32_t>(n)); };
  // primary_stream writes as many records as a Counts of the same setup holds, so each count
  // written from counts_ has to agree with it.
  when(v.ge(4, 0), [&] { count(counts_.languages); });
  when(v.ge(4, 2, 1), [&] { count(counts_.messages); });
  when(v.ge(4, 1), [&] { count(counts_.permissions); });
  when(v.ge(2, 0) || v.isx, [&] { count(counts_.types), count(counts_.components); });
  when(v.ge(2, 0) || (v.isx && v.ge(1, 3, 17)), [&] { count(counts_.tasks); });
  // The directory count is the plain s_.directories value, the same number primary_stream loops
  // over for directory records.
  w.u32(s_.directories);
  when(v.ge(6, 5), [&] { count(counts_.issig_keys); });
  // Files and data entries are counted from their vectors. Deletes and uninstall deletes, like
  // runs and uninstall runs, are counted apart here but written as one run of records by
  // primary_stream.
  for (const std::uint32_t n :
       {static_cast<unsigned>(s_.files.size()), static_cast<unsigned>(s_.data.size()), s_.icons,
        s_.ini, s_.registry, s_.deletes, s_.uninstall_deletes, s_.runs, s_.uninstall_runs})
    w.u32(n);
  when(v.ge(7, 0, 0, 3), [&] { w.u32(0); });
  when(v.lt(1, 3), [&] { w.zeros(12); });  // sizes of the three old texts: none
  windows_range();
  when(v.lt(6, 4, 0, 1), [&] { w.u32(0); });
  when(v.ge(1, 3, 3) && v.lt(6, 4, 0, 1), [&] { w.u32(0); });
  when(v.lt(5, 5, 7), [&] { w.u32(0); });
  when((v.ge(2, 0) && v.lt(5, 0, 4)) || v.isx, [&] { w.u32(0); });
  // For 6.0 up to 6.6 the wizard style byte comes before the two 100 values, and from 6.6 after
  // them, so each version writes it once.
  when(v.ge(6, 0) && v.lt(6, 6), [&] { w.u8(s_.wizard_style); });
  when(v.ge(6, 0), [&] { w.u32(100), w.u32(100); });
  when(v.ge(6, 6), [&] { w.u8(s_.wizard_style); });
  when(v.ge(5, 5, 7), [&] { w.u8(0); });
  when(v.ge(6, 4) && v.lt(6, 5), [&] { w.zeros(4 + 16 + 4 + 24); });
  // Below 6.4 the zero run follows the same size ladder as the data checksum in Records::data: 20
  // bytes from 5.3.9, 16 from 4.2, else 4. For example, 5.5 gives 20 and 3.0 gives 4.
  when(v.lt(6, 4), [&] { w.zeros(v.ge(5, 3, 9) ? 20 : v.ge(4, 2) ? 16 : 4); });
  when(v.ge(4, 2, 2) && v.lt(6, 4), [&] { w.zeros(8); });
  when(v.ge(6, 5, 2), [&] { w.zeros(8); });
  when(v.ge(6, 7), [&] { w.zeros(4); });
  when(v.ge(6, 6), [&] { w.zeros(8); });
  when(v.ge(6, 7), [&] { w.zeros(4); });
  when(v.ge(6, 6, 1), [&] { w.u8(0); });
  when(v.ge(6, 7), [&] { w.u8(0), w.u8(0); });
  w.wide(v.ge(4, 0), 0);  // extra disk space
  when(v.ge(4, 0), [&] { w.u32(s_.slices_per_disk); });
  when((v.ge(2, 0) && v.lt(5, 0)) || (v.isx && v.ge(1, 3, 4)), [&] { w.u8(0); });
  when(v.ge(1, 3), [&] { w.u8(0); });
  when((v.ge(2, 0) && v.lt(5, 0)) || (v.isx && v.ge(1, 3, 13) && v.lt(5, 0)), [&] { w.u8(0); });
  when(v.ge(1, 3, 6), [&] { w.u8(0); });
  when(v.isx && v.ge(2, 0, 10) && v.lt(3, 0), [&] { w.u32(0); });
  when(v.ge(3, 0) && v.lt(3, 0, 3), [&] { w.u8(1); });
  when(v.ge(3, 0, 4) || (v.isx && v.ge(3, 0, 3)), [&] { w.u8(0); });
  when(v.ge(5, 7), [&] { w.u8(0); });
  when(v.ge(4, 0, 10), [&] { w.u8(0), w.u8(0); });
  // From 4.1.5 the stored compression byte is s_.compression. Records::wizard reads the same value
  // to decide whether a library blob follows the images.
  when(v.ge(4, 1, 5), [&] { w.u8(s_.compression); });
  when(v.ge(5, 1) && v.lt(6, 3), [&] { w.u8(2), w.u8(4); });
  when(v.ge(5, 2, 1) && v.lt(5, 3, 10), [&] { w.zeros(8); });
  when(v.ge(5, 3, 3), [&] { w.u8(0), w.u8(0); });
  // 5.5 and later store a u64 here, 5.3.6 up to 5.5 a u32, and older versions nothing.
  if (v.ge(5, 5)) {
    w.u64(0);
  } else if (v.ge(5, 3, 6)) {
    w.u32(0);
  }
  // Only unicode builds of exactly 5.3.10, 5.4.2 and 5.5.0 carry this extra byte.
  when(v.unicode && (v.eq(5, 3, 10) || v.eq(5, 4, 2) || v.eq(5, 5, 0)), [&] { w.u8(0); });
  // Each option comes with the versions that store it, listed in the order flag_set receives them.
  // s_.options names the ones to set.
  static const std::vector<Flag> options = {
      {"DISABLE_STARTUP_PROMPT", always()},
      {"UNINSTALLABLE", before(5, 3, 10)},
      {"CREATE_APP_DIR", always()},
      {"DISABLE_DIR_PAGE", before(5, 3, 3)},
      {"DISABLE_DIR_EXISTS_WARNING", before(1, 3, 6)},
      {"DISABLE_PROGRAM_GROUP_PAGE", before(5, 3, 3)},
      {"ALLOW_NO_ICONS", always()},
      {"ALWAYS_RESTART", either(before(3, 0), from(3, 0, 3))},
      {"BACK_SOLID", before(1, 3, 3)},
      {"ALWAYS_USE_PERSONAL_GROUP", always()},
      {"WINDOW_VISIBLE", before(6, 4, 0, 1)},
      {"WINDOW_SHOW_CAPTION", before(6, 4, 0, 1)},
      {"WINDOW_RESIZABLE", before(6, 4, 0, 1)},
      {"WINDOW_START_MAXIMISED", before(6, 4, 0, 1)},
      {"ENABLED_DIR_DOESNT_EXIST_WARNING", always()},
      {"DISABLE_APPEND_DIR", before(4, 1, 2)},
      {"PASSWORD", always()},
      {"ALLOW_ROOT_DIRECTORY", from(1, 2, 6)},
      {"DISABLE_FINISHED_PAGE", from(1, 2, 14)},
      {"ADMIN_PRIVILEGES_REQUIRED", before(3, 0, 4)},
      {"ALWAYS_CREATE_UNINSTALL_ICON", before(3, 0)},
      {"OVERWRITE_UNINSTALL_REG_ENTRIES", before(1, 3, 6)},
      {"CHANGES_ASSOCIATIONS", before(5, 6, 1)},
      {"CREATE_UNINSTALL_REG_KEY", both(from(1, 3), before(5, 3, 8))},
      {"USE_PREVIOUS_APP_DIR", both(from(1, 3, 1), before(6, 7))},
      {"BACK_COLOR_HORIZONTAL", both(from(1, 3, 3), before(6, 4, 0, 1))},
      {"USE_PREVIOUS_GROUP", both(from(1, 3, 10), before(6, 7))},
      {"UPDATE_UNINSTALL_LOG_APP_NAME", from(1, 3, 20)},
      {"USE_PREVIOUS_SETUP_TYPE", both(either(from(2, 0), isx_from(1, 3, 10)), before(6, 7))},
      {"DISABLE_READY_MEMO", from(2, 0)},
      {"ALWAYS_SHOW_COMPONENTS_LIST", from(2, 0)},
      {"FLAT_COMPONENTS_LIST", from(2, 0)},
      {"SHOW_COMPONENT_SIZES", from(2, 0)},
      {"USE_PREVIOUS_TASKS", both(from(2, 0), before(6, 7))},
      {"DISABLE_READY_PAGE", from(2, 0)},
      {"ALWAYS_SHOW_DIR_ON_READY_PAGE", from(2, 0, 7)},
      {"ALWAYS_SHOW_GROUP_ON_READY_PAGE", from(2, 0, 7)},
      {"BZIP_USED", both(from(2, 0, 17), before(4, 1, 5))},
      {"ALLOW_UNC_PATH", from(2, 0, 18)},
      {"USER_INFO_PAGE", from(3, 0)},
      {"USE_PREVIOUS_USER_INFO", both(from(3, 0), before(6, 7))},
      {"UNINSTALL_RESTART_COMPUTER", from(3, 0, 1)},
      {"RESTART_IF_NEEDED_BY_RUN", from(3, 0, 3)},
      {"SHOW_TASKS_TREE_LINES", either(from(4, 0), isx_from(3, 0, 3))},
      {"DETECT_LANGUAGE_USING_LOCALE", both(from(4, 0, 1), before(4, 0, 10))},
      {"ALLOW_CANCEL_DURING_INSTALL", from(4, 0, 9)},
      {"WIZARD_IMAGE_STRETCH", from(4, 1, 3)},
      {"APPEND_DEFAULT_DIR_NAME", from(4, 1, 8)},
      {"APPEND_DEFAULT_GROUP_NAME", from(4, 1, 8)},
      {"ENCRYPTION_USED", both(from(4, 2, 2), before(6, 5))},
      {"CHANGES_ENVIRONMENT", both(from(5, 0, 4), before(5, 6, 1))},
      {"SHOW_UNDISPLAYABLE_LANGUAGES",
       [](const SynthVersion& x) { return x.ge(5, 1, 7) && !x.wide(); }},
      {"SETUP_LOGGING", from(5, 1, 13)},
      {"SIGNED_UNINSTALLER", from(5, 2, 1)},
      {"USE_PREVIOUS_LANGUAGE", from(5, 3, 8)},
      {"DISABLE_WELCOME_PAGE", from(5, 3, 9)},
      {"CLOSE_APPLICATIONS", from(5, 5)},
      {"RESTART_APPLICATIONS", from(5, 5)},
      {"ALLOW_NETWORK_DRIVE", from(5, 5)},
      {"FORCE_CLOSE_APPLICATIONS", from(5, 5, 7)},
      {"APP_NAME_HAS_CONSTS", from(6, 0)},
      {"USE_PREVIOUS_PRIVILEGES", from(6, 0)},
      {"WIZARD_RESIZABLE", both(from(6, 0), before(6, 6))},
      {"UNINSTALL_LOGGING", from(6, 3)},
      {"WIZARD_MODERN", from(6, 6)},
      {"WIZARD_BORDER_STYLED", from(6, 6)},
      {"WIZARD_KEEP_ASPECT_RATIO", from(6, 6)},
      {"WIZARD_LIGHT_BUTTONS_UNSTYLED", both(from(6, 6), before(6, 7))},
      {"REDIRECTION_GUARD", from(6, 7)},
      {"WIZARD_BEVELS_HIDDEN", from(6, 7)},
  };
  // The last argument is 8 from 6.7 and 0 before, as for the file flags.
  flag_set(w, v, options, s_.options, v.ge(6, 7) ? 8 : 0);
}

}  // namespace tarvok::test::inno_synth::detail
