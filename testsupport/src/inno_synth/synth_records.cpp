// The header streams of a synthetic installer: setup header, entry tables, data entries.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "inno_synth/synth.hpp"
#include "inno_synth/writer.hpp"

namespace tarvok::fixture::inno_synth {
namespace {

using Gate = std::function<bool(const SynthVersion&)>;
struct Flag {
  const char* name;
  Gate present;
};

Gate always() {
  return [](const SynthVersion&) { return true; };
}
Gate from(unsigned a, unsigned b, unsigned c = 0, unsigned d = 0) {
  return [=](const SynthVersion& v) { return v.ge(a, b, c, d); };
}
Gate before(unsigned a, unsigned b, unsigned c = 0, unsigned d = 0) {
  return [=](const SynthVersion& v) { return v.lt(a, b, c, d); };
}
Gate both(Gate x, Gate y) {
  return [=](const SynthVersion& v) { return x(v) && y(v); };
}
Gate either(Gate x, Gate y) {
  return [=](const SynthVersion& v) { return x(v) || y(v); };
}
Gate isx_from(unsigned a, unsigned b, unsigned c = 0, unsigned d = 0) {
  return [=](const SynthVersion& v) { return v.isx && v.ge(a, b, c, d); };
}

// One bit per present flag, least significant first; `min_bytes` pads the set (0: the general
// rule, one more byte after exactly three).
void flag_set(Writer& w, const SynthVersion& v, const std::vector<Flag>& flags,
              const std::set<std::string>& set, std::size_t min_bytes = 0) {
  Bytes bits;
  std::size_t n = 0;
  for (const auto& f : flags) {
    if (!f.present(v)) continue;
    if (n % 8 == 0) bits.push_back(0);
    if (set.count(f.name)) bits.back() |= static_cast<std::uint8_t>(1u << (n % 8));
    ++n;
  }
  if (min_bytes == 0 && bits.size() == 3) bits.push_back(0);
  while (bits.size() < min_bytes) bits.push_back(0);
  w.raw(bits);
}

void zero_flags(Writer& w, std::size_t count) {
  std::size_t bytes = (count + 7) / 8;
  if (bytes == 3) bytes = 4;
  w.zeros(bytes);
}

// The tables a version has: a table without a count field in the header is empty.
struct Counts {
  std::size_t languages, messages, permissions, types, components, tasks, issig_keys;

  explicit Counts(const SynthSetup& s) {
    const SynthVersion& v = s.version;
    languages = v.ge(4, 0) ? s.languages.size()
                           : std::min<std::size_t>(s.languages.size(), v.ge(2, 0, 1) ? 1 : 0);
    messages = v.ge(4, 2, 1) ? s.messages.size() : 0;
    permissions = v.ge(4, 1) ? s.permissions : 0;
    types = v.ge(2, 0) || v.isx ? s.types : 0;
    components = v.ge(2, 0) || v.isx ? s.components : 0;
    tasks = v.ge(2, 0) || (v.isx && v.ge(1, 3, 17)) ? s.tasks : 0;
    issig_keys = v.ge(6, 5) ? s.issig_keys : 0;
  }
};

class Records {
 public:
  explicit Records(const SynthSetup& s) : s_(s), v_(s.version), counts_(s) {}

  Bytes text_bytes(const std::string& utf8) const {
    if (!v_.wide()) return to_bytes(utf8);
    // UTF-8 to UTF-16LE, enough for the texts of the tests (BMP).
    Bytes out;
    for (std::size_t i = 0; i < utf8.size();) {
      unsigned char c = static_cast<unsigned char>(utf8[i]);
      std::uint32_t cp = c;
      int extra = c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
      if (extra) cp = c & (extra == 2 ? 0x0F : 0x1F);
      for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
      i += 1 + extra;
      out.push_back(static_cast<std::uint8_t>(cp));
      out.push_back(static_cast<std::uint8_t>(cp >> 8));
    }
    return out;
  }
  void text(const std::string& t) { w.counted(text_bytes(t)); }
  void texts(int n) {
    for (int i = 0; i < n; ++i) w.u32(0);
  }
  void when(bool present, const std::function<void()>& write) {
    if (present) write();
  }
  void conditions() {
    texts((v_.ge(2, 0) || (v_.isx && v_.ge(1, 3, 8))) +
          (v_.ge(2, 0) || (v_.isx && v_.ge(1, 3, 17))) + v_.ge(4, 0, 1) +
          (v_.ge(4, 0) || (v_.isx && v_.ge(1, 3, 24))) + 2 * v_.ge(4, 1));
  }
  void windows_range() {
    const std::size_t one = (v_.ge(1, 3, 19) ? 2 : 0) + 2;  // (build,) minor, major
    w.zeros(2 * (2 * one + (v_.ge(1, 3, 19) ? 2 : 0)));
  }
  bool check_gate() const { return v_.ge(4, 0) || (v_.isx && v_.ge(1, 3, 24)); }

  void setup_header();
  void language(const SynthLanguage& l);
  void wizard();
  void type();
  void component();
  void task();
  void directory();
  void icon();
  void ini();
  void registry();
  void remove();
  void run();
  void file(const SynthFile& f);
  void data(const SynthData& d);

  Writer w;

 private:
  const SynthSetup& s_;
  const SynthVersion& v_;
  Counts counts_;
};

void Records::setup_header() {
  const SynthVersion& v = v_;
  when(v.lt(1, 3), [&] { w.u32(0); });
  if (!s_.app_name_bytes.empty()) {
    w.counted(s_.app_name_bytes);
  } else {
    text(s_.app_name);
  }
  text(s_.app_name + " 1.0");
  when(v.ge(1, 3), [&] { texts(1); });
  texts(1);
  when(v.ge(1, 3), [&] { texts(2); });
  when(v.ge(5, 1, 13), [&] { texts(1); });
  when(v.ge(1, 3), [&] { texts(3); });
  text("{pf}\\Synth");
  texts(1);
  when(v.lt(3, 0), [&] { texts(1); });
  text("setup");
  when(v.ge(1, 3) && v.lt(5, 2, 5), [&] { texts(3); });
  when(v.ge(1, 3, 3), [&] { texts(1); });
  when(v.ge(1, 3, 6), [&] { texts(2); });
  when(v.ge(1, 3, 14), [&] { texts(1); });
  when(v.ge(3, 0), [&] { texts(2); });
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
  when(v.ge(4, 0), [&] { count(counts_.languages); });
  when(v.ge(4, 2, 1), [&] { count(counts_.messages); });
  when(v.ge(4, 1), [&] { count(counts_.permissions); });
  when(v.ge(2, 0) || v.isx, [&] { count(counts_.types), count(counts_.components); });
  when(v.ge(2, 0) || (v.isx && v.ge(1, 3, 17)), [&] { count(counts_.tasks); });
  w.u32(s_.directories);
  when(v.ge(6, 5), [&] { count(counts_.issig_keys); });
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
  when(v.ge(6, 0) && v.lt(6, 6), [&] { w.u8(s_.wizard_style); });
  when(v.ge(6, 0), [&] { w.u32(100), w.u32(100); });
  when(v.ge(6, 6), [&] { w.u8(s_.wizard_style); });
  when(v.ge(5, 5, 7), [&] { w.u8(0); });
  when(v.ge(6, 4) && v.lt(6, 5), [&] { w.zeros(4 + 16 + 4 + 24); });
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
  when(v.ge(4, 1, 5), [&] { w.u8(s_.compression); });
  when(v.ge(5, 1) && v.lt(6, 3), [&] { w.u8(2), w.u8(4); });
  when(v.ge(5, 2, 1) && v.lt(5, 3, 10), [&] { w.zeros(8); });
  when(v.ge(5, 3, 3), [&] { w.u8(0), w.u8(0); });
  if (v.ge(5, 5)) {
    w.u64(0);
  } else if (v.ge(5, 3, 6)) {
    w.u32(0);
  }
  when(v.unicode && (v.eq(5, 3, 10) || v.eq(5, 4, 2) || v.eq(5, 5, 0)), [&] { w.u8(0); });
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
  flag_set(w, v, options, s_.options, v.ge(6, 7) ? 8 : 0);
}

void Records::language(const SynthLanguage& l) {
  const SynthVersion& v = v_;
  when(v.ge(4, 0), [&] { text(l.name); });
  w.counted(l.language_name);
  when(v.eq(5, 5, 7, 1), [&] { w.counted(to_bytes("abc")); });
  text("Tahoma");
  when(v.lt(6, 6), [&] { text("Arial"); });
  text("Verdana");
  when(v.lt(6, 6), [&] { text("Arial"); });
  when(v.ge(4, 0), [&] { texts(1); });
  when(v.ge(4, 0, 1), [&] { texts(3); });
  if (v.ge(6, 6)) {
    w.u16(static_cast<std::uint16_t>(l.language_id));
  } else {
    w.u32(l.language_id);
  }
  when(v.ge(4, 2, 2) && (!v.wide() || v.lt(5, 3)), [&] { w.u32(l.code_page); });
  w.u32(8);
  when(v.lt(4, 1), [&] { w.u32(0); });
  when(v.ge(6, 6), [&] { w.u32(15), w.u32(7); });
  when(v.lt(6, 6), [&] { w.u32(29); });
  w.u32(12);
  when(v.lt(6, 6), [&] { w.u32(8); });
  when(v.eq(5, 5, 7, 1), [&] { w.u32(0); });
  when(v.ge(5, 2, 3), [&] { w.u8(0); });
}

void Records::wizard() {
  auto image_list = [&](bool one) {
    if (v_.ge(5, 6)) {
      w.u32(one ? 1 : 0);
      if (one) w.counted(to_bytes("BM image"));
    } else {
      w.counted(one ? to_bytes("BM image") : Bytes());
    }
  };
  image_list(s_.wizard_image);
  when(v_.ge(2, 0) || v_.isx, [&] { image_list(false); });
  when(v_.ge(6, 7), [&] { image_list(false); });
  when(v_.ge(6, 6), [&] { image_list(false), image_list(false); });
  when(v_.ge(6, 7), [&] { image_list(false); });
  // The stored compression byte as the header reads it: the kinds that carry a library.
  bool library = false;
  if (v_.ge(4, 2, 6)) {
    library = s_.compression == 2 || s_.compression == 1;
  } else if (v_.eq(4, 2, 5)) {
    library = s_.compression == 1;
  } else if (v_.ge(4, 1, 5)) {
    library = s_.compression == 1;
  } else {
    library = s_.options.count("BZIP_USED") > 0;
  }
  when(library, [&] { w.counted(to_bytes("library")); });
  when(s_.options.count("ENCRYPTION_USED") > 0 && v_.lt(6, 4),
       [&] { w.counted(to_bytes("decryption library")); });
}

void Records::type() {
  texts(2);
  when(v_.ge(4, 0, 1), [&] { texts(1); });
  when(check_gate(), [&] { texts(1); });
  windows_range();
  w.u8(1);
  when(v_.ge(4, 0, 3), [&] { w.u8(0); });
  w.wide(v_.ge(4, 0), 1000);
}

void Records::component() {
  texts(3);
  when(v_.ge(4, 0, 1), [&] { texts(1); });
  when(check_gate(), [&] { texts(1); });
  w.wide(v_.ge(4, 0), 0);
  if (v_.ge(6, 7)) {
    w.u8(0);
  } else if (v_.ge(4, 0) || (v_.isx && v_.ge(3, 0, 3))) {
    w.u32(0);
  }
  when(v_.ge(4, 0) || (v_.isx && v_.ge(3, 0, 4)), [&] { w.u8(1); });
  windows_range();
  w.u8(0);
  if (v_.ge(4, 0)) {
    w.u64(0);
  } else if (v_.ge(2, 0) || (v_.isx && v_.ge(1, 3, 24))) {
    w.u32(0);
  }
}

void Records::task() {
  texts(4);
  when(v_.ge(4, 0, 1), [&] { texts(1); });
  when(check_gate(), [&] { texts(1); });
  if (v_.ge(6, 7)) {
    w.u8(0);
  } else if (v_.ge(4, 0) || (v_.isx && v_.ge(3, 0, 3))) {
    w.u32(0);
  }
  when(v_.ge(4, 0) || (v_.isx && v_.ge(3, 0, 4)), [&] { w.u8(1); });
  windows_range();
  zero_flags(w, 2 + v_.ge(2, 0, 5) + v_.ge(2, 0, 6) + v_.ge(4, 2, 3));
}

void Records::directory() {
  when(v_.lt(1, 3), [&] { w.u32(0); });
  text("{app}\\data");
  conditions();
  when(v_.ge(4, 0, 11) && v_.lt(4, 1), [&] { texts(1); });
  when(v_.ge(2, 0, 11), [&] { w.u32(0); });
  windows_range();
  when(v_.ge(4, 1), [&] { w.u16(0xFFFF); });
  w.u8(0);
}

void Records::icon() {
  when(v_.lt(1, 3), [&] { w.u32(0); });
  text("{group}\\Synth");
  texts(5);
  conditions();
  when(v_.ge(5, 3, 5), [&] { texts(1); });
  when(v_.ge(6, 1), [&] { w.zeros(16); });
  windows_range();
  w.u32(0);
  when(v_.ge(1, 3, 24), [&] { w.u32(1); });
  when(v_.ge(1, 3, 15), [&] { w.u8(0); });
  when(v_.ge(2, 0, 7), [&] { w.u16(0); });
  zero_flags(w, 3 + v_.lt(1, 3, 26) + (v_.ge(5, 0, 3) && v_.lt(6, 3)) + v_.ge(5, 4, 2) +
                    v_.ge(5, 5) + v_.ge(6, 1));
}

void Records::ini() {
  when(v_.lt(1, 3), [&] { w.u32(0); });
  texts(4);
  conditions();
  windows_range();
  w.u8(0);
}

void Records::registry() {
  when(v_.lt(1, 3), [&] { w.u32(0); });
  text("Software\\Synth");
  texts(2);
  conditions();
  when(v_.ge(4, 0, 11) && v_.lt(4, 1), [&] { texts(1); });
  windows_range();
  w.u32(0x80000001u);
  when(v_.ge(4, 1), [&] { w.u16(0xFFFF); });
  w.u8(1);
  when(v_.ge(7, 0, 0, 3), [&] { w.u8(0); });
  zero_flags(w, 5 + v_.ge(1, 2, 6) + 2 * v_.ge(1, 3, 9) + v_.ge(1, 3, 12) + v_.ge(1, 3, 16) +
                    2 * (v_.ge(5, 1) && v_.lt(7, 0, 0, 3)));
}

void Records::remove() {
  when(v_.lt(1, 3), [&] { w.u32(0); });
  text("{app}\\old.txt");
  conditions();
  windows_range();
  w.u8(0);
}

void Records::run() {
  when(v_.lt(1, 3), [&] { w.u32(0); });
  text("{app}\\synth.exe");
  texts(2);
  when(v_.ge(1, 3, 9), [&] { texts(1); });
  when(v_.ge(2, 0, 2), [&] { texts(1); });
  when(v_.ge(5, 1, 13), [&] { texts(1); });
  when(v_.ge(2, 0) || v_.isx, [&] { texts(1); });
  conditions();
  when(v_.ge(7, 0, 0, 1), [&] { texts(1); });
  windows_range();
  when(v_.ge(1, 3, 24), [&] { w.u32(1); });
  w.u8(0);
  when(v_.ge(7, 0, 0, 3), [&] { w.u8(0); });
  zero_flags(w, v_.ge(1, 2, 3) + (v_.ge(1, 3, 9) || (v_.isx && v_.ge(1, 3, 8))) + 4 * v_.ge(2, 0) +
                    v_.ge(2, 0, 8) + 2 * (v_.ge(5, 1, 10) && v_.lt(7, 0, 0, 3)) + v_.ge(5, 2) +
                    v_.ge(6, 1) + v_.ge(6, 3));
}

void Records::file(const SynthFile& f) {
  const SynthVersion& v = v_;
  when(v.lt(1, 3), [&] { w.u32(0); });
  if (f.source.empty()) {
    texts(1);
  } else {
    text(f.source);
  }
  if (f.destination.empty()) {
    texts(1);
  } else {
    text(f.destination);
  }
  texts(1);
  when(v.ge(5, 2, 5), [&] { texts(1); });
  conditions();
  when(v.ge(6, 5), [&] { texts(6), w.zeros(32), w.u8(0); });
  windows_range();
  w.u32(f.location);
  w.u32(0);
  w.wide(v.ge(4, 0), f.external_size);
  when(v.lt(3, 0, 5), [&] { w.u8(f.copy_mode); });
  when(v.ge(4, 1), [&] { w.u16(0xFFFF); });
  when(v.ge(7, 0, 0, 3), [&] { w.u8(f.bitness); });
  static const std::vector<Flag> flags = {
      {"CONFIRM_OVERWRITE", always()},
      {"NEVER_UNINSTALL", always()},
      {"RESTART_REPLACE", always()},
      {"DELETE_AFTER_INSTALL", always()},
      {"REGISTER_SERVER", always()},
      {"REGISTER_TYPE_LIB", always()},
      {"SHARED_FILE", always()},
      {"IS_README_FILE", [](const SynthVersion& x) { return x.lt(2, 0) && !x.isx; }},
      {"COMPARE_TIME_STAMP", always()},
      {"FONT_IS_NOT_TRUE_TYPE", always()},
      {"SKIP_IF_SOURCE_DOESNT_EXIST", from(1, 2, 5)},
      {"OVERWRITE_READ_ONLY", from(1, 2, 6)},
      {"OVERWRITE_SAME_VERSION", from(1, 3, 21)},
      {"CUSTOM_DEST_NAME", from(1, 3, 21)},
      {"ONLY_IF_DEST_FILE_EXISTS", from(1, 3, 25)},
      {"NO_REG_ERROR", from(2, 0, 5)},
      {"UNINS_RESTART_DELETE", from(3, 0, 1)},
      {"ONLY_IF_DOESNT_EXIST", from(3, 0, 5)},
      {"IGNORE_VERSION", from(3, 0, 5)},
      {"PROMPT_IF_OLDER", from(3, 0, 5)},
      {"DONT_COPY", either(from(4, 0), isx_from(3, 0, 6))},
      {"UNINS_REMOVE_READ_ONLY", from(4, 0, 5)},
      {"RECURSE_SUB_DIRS_EXTERNAL", from(4, 1, 8)},
      {"REPLACE_SAME_VERSION_IF_CONTENTS_DIFFER", from(4, 2, 1)},
      {"DONT_VERIFY_CHECKSUM", from(4, 2, 5)},
      {"UNINS_NO_SHARED_FILE_PROMPT", from(5, 0, 3)},
      {"CREATE_ALL_SUB_DIRS", from(5, 1)},
      {"BITS_32", both(from(5, 1, 2), before(7, 0, 0, 3))},
      {"BITS_64", both(from(5, 1, 2), before(7, 0, 0, 3))},
      {"EXTERNAL_SIZE_PRESET", from(5, 2)},
      {"SET_NTFS_COMPRESSION", from(5, 2)},
      {"UNSET_NTFS_COMPRESSION", from(5, 2)},
      {"GAC_INSTALL", from(5, 2, 5)},
      {"DOWNLOAD", from(6, 5)},
      {"EXTRACT_ARCHIVE", from(6, 5)},
  };
  flag_set(w, v, flags, f.flags, v.ge(6, 7) ? 8 : 0);
  w.u8(f.type);
}

void Records::data(const SynthData& d) {
  const SynthVersion& v = v_;
  w.u32(d.first_slice);
  w.u32(d.last_slice);
  w.wide(v.ge(6, 5, 2), d.chunk_offset);
  when(v.ge(4, 0, 1), [&] { w.u64(d.offset_in_chunk); });
  w.wide(v.ge(4, 0), d.file_size);
  w.wide(v.ge(4, 0), d.chunk_size);
  const std::size_t checksum = v.ge(6, 4) ? 32 : v.ge(5, 3, 9) ? 20 : v.ge(4, 2) ? 16 : 4;
  if (d.checksum.size() == checksum) {
    w.raw(d.checksum);
  } else {
    w.zeros(checksum);
  }
  w.u64(d.timestamp);
  w.u32(static_cast<std::uint32_t>(d.file_version >> 32));
  w.u32(static_cast<std::uint32_t>(d.file_version));
  static const std::vector<Flag> flags = {
      {"VERSION_INFO_VALID", always()},
      {"VERSION_INFO_NOT_VALID", before(6, 4, 3)},
      {"BZIPPED", both(from(2, 0, 17), before(4, 0, 1))},
      {"TIMESTAMP_IN_UTC", from(4, 0, 10)},
      {"IS_UNINSTALLER_EXE", both(from(4, 2, 0), before(6, 4, 3))},
      {"CALL_INSTRUCTION_OPTIMIZED", from(4, 1, 8)},
      {"TOUCH", both(from(4, 2, 0), before(6, 4, 3))},
      {"CHUNK_ENCRYPTED", from(4, 2, 2)},
      {"CHUNK_COMPRESSED", from(4, 2, 5)},
      {"SOLID_BREAK", both(from(5, 1, 13), before(6, 4, 3))},
      {"SIGN", both(from(5, 5, 7), before(6, 3))},
      {"SIGN_ONCE", both(from(5, 5, 7), before(6, 3))},
  };
  flag_set(w, v, flags, d.flags);
  when(v.ge(6, 3) && v.lt(6, 4, 3), [&] { w.u8(d.sign_mode); });
}

}  // namespace

Bytes SynthVersion::text() const {
  std::string t = isx ? "My Inno Setup Extensions Setup Data (" : "Inno Setup Setup Data (";
  t += fmt::format("{}.{}.{}", a, b, c);
  if (d != 0) t += fmt::format(".{}", d);
  t += ")";
  if (unicode && lt(6, 3)) t += " (u)";
  Bytes out = to_bytes(t);
  out.resize(64, 0);
  return out;
}

Bytes primary_stream(const SynthSetup& s) {
  Records r(s);
  const Counts n(s);
  r.setup_header();
  for (std::size_t i = 0; i < n.languages; ++i) r.language(s.languages[i]);
  if (s.version.lt(4, 0)) r.wizard();
  for (std::size_t i = 0; i < n.messages; ++i) {
    r.text(s.messages[i].name);
    r.w.counted(s.messages[i].value);
    r.w.u32(static_cast<std::uint32_t>(s.messages[i].language));
  }
  for (std::size_t i = 0; i < n.permissions; ++i) r.texts(1);
  for (std::size_t i = 0; i < n.types; ++i) r.type();
  for (std::size_t i = 0; i < n.components; ++i) r.component();
  for (std::size_t i = 0; i < n.tasks; ++i) r.task();
  for (unsigned i = 0; i < s.directories; ++i) r.directory();
  for (std::size_t i = 0; i < n.issig_keys; ++i) r.texts(3);
  for (const auto& f : s.files) r.file(f);
  for (unsigned i = 0; i < s.icons; ++i) r.icon();
  for (unsigned i = 0; i < s.ini; ++i) r.ini();
  for (unsigned i = 0; i < s.registry; ++i) r.registry();
  for (unsigned i = 0; i < s.deletes + s.uninstall_deletes; ++i) r.remove();
  for (unsigned i = 0; i < s.runs + s.uninstall_runs; ++i) r.run();
  if (s.version.ge(4, 0)) r.wizard();
  r.w.raw(s.primary_tail);
  return r.w.bytes;
}

Bytes secondary_stream(const SynthSetup& s) {
  Records r(s);
  for (const auto& d : s.data) r.data(d);
  r.w.raw(s.secondary_tail);
  return r.w.bytes;
}

}  // namespace tarvok::fixture::inno_synth
