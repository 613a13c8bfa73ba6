#include "inno/entry_tables.hpp"

#include <algorithm>
#include <array>

namespace tarvok::inno {
namespace {

// Reads `count` records into a table reserved up front. The count is only trusted as far as the
// stream could still hold that many records: never more memory than it has bytes left.
template <typename T, typename ReadOne>
Status read_table(FieldReader& in, std::uint32_t count, std::vector<T>& out, ReadOne read_one) {
  out.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(count, in.stream().bytes_left() / sizeof(T))));
  for (std::uint32_t i = 0; i < count; ++i) {
    TRY_ASSIGN(T record, read_one());
    out.push_back(std::move(record));
  }
  return {};
}

InnoResult<void> end_check(InnoStreamReader& stream, InnoHeaderStream which) {
  std::array<std::uint8_t, 1> probe{};
  INNO_TRY_ASSIGN(const std::size_t n, as_inno(stream.read(probe)));
  if (n != 0) return inno_fail(InnoReadError::unexpected_extra_data(which));
  return {};
}

Status read_primary_tables(FieldReader& in, const SetupHeader& h, InnoEntryTables& t) {
  const InnoVersion& v = in.version();
  const TextEncoding enc = t.encoding;
  const bool encrypted = h.has(SetupOption::ENCRYPTION_USED);
  if (v.before(4, 0)) {
    TRY_ASSIGN(t.wizard, read_wizard_data(in, h.compression, encrypted));
  }
  TRY(read_table(in, h.custom_message_count, t.custom_messages,
                 [&] { return read_custom_message_entry(in, enc, t.languages); }));
  TRY(read_table(in, h.permission_count, t.permissions, [&] { return read_permission_entry(in); }));
  TRY(read_table(in, h.type_count, t.types, [&] { return read_type_entry(in, enc); }));
  TRY(read_table(in, h.component_count, t.components,
                 [&] { return read_component_entry(in, enc); }));
  TRY(read_table(in, h.task_count, t.tasks, [&] { return read_task_entry(in, enc); }));
  TRY(read_table(in, h.directory_count, t.directories,
                 [&] { return read_directory_entry(in, enc); }));
  TRY(read_table(in, h.issig_key_count, t.issig_keys,
                 [&] { return read_issig_key_entry(in, enc); }));
  TRY(read_table(in, h.file_count, t.files, [&] { return read_file_entry(in, enc); }));
  TRY(read_table(in, h.icon_count, t.icons, [&] { return read_icon_entry(in, enc); }));
  TRY(read_table(in, h.ini_count, t.ini_entries, [&] { return read_ini_entry(in, enc); }));
  TRY(read_table(in, h.registry_count, t.registry_entries,
                 [&] { return read_registry_entry(in, enc); }));
  TRY(read_table(in, h.delete_count, t.install_deletes,
                 [&] { return read_delete_entry(in, enc); }));
  TRY(read_table(in, h.uninstall_delete_count, t.uninstall_deletes,
                 [&] { return read_delete_entry(in, enc); }));
  TRY(read_table(in, h.run_count, t.run_entries, [&] { return read_run_entry(in, enc); }));
  TRY(read_table(in, h.uninstall_run_count, t.uninstall_run_entries,
                 [&] { return read_run_entry(in, enc); }));
  if (v.from(4, 0)) {
    TRY_ASSIGN(t.wizard, read_wizard_data(in, h.compression, encrypted));
  }
  return {};
}

}  // namespace

InnoResult<InnoEntryTables> read_entry_tables(ReadWindow& file, InnoStreamReader& primary,
                                              const InnoVersion& version, SetupHeader& header,
                                              std::uint64_t stream_cap) {
  InnoEntryTables t;
  FieldReader in(primary, version);
  INNO_TRY(as_inno(
      read_table(in, header.language_count, t.languages, [&] { return read_language_entry(in); })));
  t.encoding = select_entry_encoding(version, t.languages);
  header.decode_texts(t.encoding);
  INNO_TRY(as_inno(read_primary_tables(in, header, t)));
  INNO_TRY(end_check(primary, InnoHeaderStream::Primary));

  INNO_TRY_ASSIGN(auto secondary,
                  as_inno(open_header_stream(file, primary.end_position(), version, stream_cap)));
  FieldReader data_in(secondary, version);
  INNO_TRY(as_inno(read_table(data_in, header.data_entry_count, t.data_entries,
                              [&] { return read_data_entry(data_in, header.compression); })));
  INNO_TRY(end_check(secondary, InnoHeaderStream::Secondary));
  return t;
}

}  // namespace tarvok::inno
