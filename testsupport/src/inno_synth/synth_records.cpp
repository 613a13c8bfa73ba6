// The entry tables and data entries of a synthetic installer.
#include <fmt/format.h>

#include "inno_synth/synth_detail.hpp"

namespace tarvok::test::inno_synth {
namespace detail {

// Writes one language entry: its name from 4.0, the counted language name, the font names and the
// fixed numbers. primary_stream writes one per counted language, right after the header.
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
  // From 6.6 the id is stored in 16 bits, so any higher bits of language_id are dropped. Earlier
  // versions store all 32.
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

// Writes the image lists and then the optional library blobs. primary_stream calls it after the
// languages before 4.0, and after every other record from 4.0.
void Records::wizard() {
  auto image_list = [&](bool one) {
    // From 5.6 a list is a u32 count of 0 or 1 followed by that many counted images. Before 5.6 it
    // is one counted blob, empty when there is no image.
    if (v_.ge(5, 6)) {
      w.u32(one ? 1 : 0);
      if (one) w.counted(to_bytes("BM image"));
    } else {
      w.counted(one ? to_bytes("BM image") : Bytes());
    }
  };
  // Only the first list can hold s_.wizard_image; the rest are always empty. Their number grows
  // with the version, so a 6.7 setup writes six lists in all.
  image_list(s_.wizard_image);
  when(v_.ge(2, 0) || v_.isx, [&] { image_list(false); });
  when(v_.ge(6, 7), [&] { image_list(false); });
  when(v_.ge(6, 6), [&] { image_list(false), image_list(false); });
  when(v_.ge(6, 7), [&] { image_list(false); });
  // The stored compression byte as the header reads it: the kinds that carry a library.
  bool library = false;
  // From 4.2.6, compression values 1 and 2 both carry a library. From 4.1.5 up to 4.2.6 only value
  // 1 does.
  if (v_.ge(4, 2, 6)) {
    library = s_.compression == 2 || s_.compression == 1;
  } else if (v_.eq(4, 2, 5)) {
    library = s_.compression == 1;
  } else if (v_.ge(4, 1, 5)) {
    library = s_.compression == 1;
  } else {
    // Before 4.1.5 the header stores no compression byte, so the BZIP_USED option decides.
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
  // This field is one byte from 6.7 and a u32 from 4.0 or Extensions 3.0.3. Older versions omit
  // it. Task entries follow the same rule.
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
  // The flag count is 2 plus one for each of 2.0.5, 2.0.6 and 4.2.3 reached, so 2.0.5 gives 3 and
  // 6.0 gives 5.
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
  // The count adds version steps to 3. For 6.1 it is 3 + 0 + 1 + 1 + 1 + 1 = 7. For 6.3 the
  // 5.0.3-to-6.3 step drops out, giving 6.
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

// Serves both delete and uninstall delete records; likewise run serves both run kinds.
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
  // many_files_installer sets location to i alongside the i-th data entry.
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
  // For example, 5.5.0 takes 20 bytes and 6.4 takes 32.
  const std::size_t checksum = v.ge(6, 4) ? 32 : v.ge(5, 3, 9) ? 20 : v.ge(4, 2) ? 16 : 4;
  // A checksum of any other length is replaced by zeros of the right width, so it never shifts the
  // fields after it.
  if (d.checksum.size() == checksum) {
    w.raw(d.checksum);
  } else {
    w.zeros(checksum);
  }
  w.u64(d.timestamp);
  // The 64-bit file_version goes out high half first, then low half, each as a little-endian u32.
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
  // From 6.3 up to 6.4.3 a sign_mode byte follows the flags. The SIGN and SIGN_ONCE flags end
  // before 6.3, so the two never appear together.
  when(v.ge(6, 3) && v.lt(6, 4, 3), [&] { w.u8(d.sign_mode); });
}

}  // namespace detail

using detail::Counts;
using detail::Records;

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

// Writes the setup header, then the records in the order the header lists their counts, then
// primary_tail. Data entries are the exception: they go to secondary_stream.
Bytes primary_stream(const SynthSetup& s) {
  Records r(s);
  const Counts n(s);
  r.setup_header();
  for (std::size_t i = 0; i < n.languages; ++i) r.language(s.languages[i]);
  if (s.version.lt(4, 0)) r.wizard();
  for (std::size_t i = 0; i < n.messages; ++i) {
    r.text(s.messages[i].name);
    // Each message is its name, its counted value and its language as a u32.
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

// The data entries get their own stream through a separate Records, followed by secondary_tail.
// The header counts the same s.data.
Bytes secondary_stream(const SynthSetup& s) {
  Records r(s);
  for (const auto& d : s.data) r.data(d);
  r.w.raw(s.secondary_tail);
  return r.w.bytes;
}

}  // namespace tarvok::test::inno_synth
