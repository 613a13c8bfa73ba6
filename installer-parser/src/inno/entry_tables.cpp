#include "inno/entry_tables.hpp"

#include <algorithm>
#include <array>

#include "listing/listing.hpp"

namespace tarvok::inno {
namespace {

// Reads `count` records into a table. The count is only trusted as far as the stream could still
// hold that many records, and the tables together as far as their memory limit and the account:
// the slots are held when reserved, each record's texts (about its bytes in the stream) when kept,
// by the reader as long as it lives. Past that, or past `keep` records, records are read and
// dropped; running out of memory is noted in the tables.
template <typename T, typename ReadOne>
Status read_table(FieldReader& in, std::uint32_t count, std::vector<T>& out, InnoEntryTables& t,
                  ReadOne read_one, std::uint64_t keep = UINT64_MAX) {
  const auto room = [&](std::uint64_t bytes) {
    return bytes <= t.memory_limit - t.held && in.hold(bytes).has_value();
  };
  const auto grow = [&](std::uint64_t slots) {
    const std::uint64_t more = slots - out.capacity();
    if (!room(more * sizeof(T))) return false;
    out.reserve(static_cast<std::size_t>(slots));
    t.held += more * sizeof(T);
    return true;
  };
  const std::uint64_t wanted = std::min<std::uint64_t>(
      {count, keep, in.stream().bytes_left() / sizeof(T), (t.memory_limit - t.held) / sizeof(T)});
  (void)grow(wanted);
  // A table keeps the records before the first that did not fit.
  bool full = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t before = in.stream().bytes_left();
    TRY_ASSIGN(T record, read_one());
    const std::uint64_t texts = before - in.stream().bytes_left();
    if (full || out.size() >= keep) continue;
    const bool slot = out.size() < out.capacity() ||
                      grow(std::min<std::uint64_t>(std::max<std::uint64_t>(2 * out.capacity(), 16),
                                                   std::min<std::uint64_t>(count, keep)));
    if (!slot || !room(texts)) {
      full = t.short_of_memory = true;
      continue;
    }
    t.held += texts;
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
  TRY(read_table(in, h.custom_message_count, t.custom_messages, t,
                 [&] { return read_custom_message_entry(in, enc, t.languages); }));
  TRY(read_table(in, h.permission_count, t.permissions, t,
                 [&] { return read_permission_entry(in); }));
  TRY(read_table(in, h.type_count, t.types, t, [&] { return read_type_entry(in, enc); }));
  TRY(read_table(in, h.component_count, t.components, t,
                 [&] { return read_component_entry(in, enc); }));
  TRY(read_table(in, h.task_count, t.tasks, t, [&] { return read_task_entry(in, enc); }));
  TRY(read_table(in, h.directory_count, t.directories, t,
                 [&] { return read_directory_entry(in, enc); }));
  TRY(read_table(in, h.issig_key_count, t.issig_keys, t,
                 [&] { return read_issig_key_entry(in, enc); }));
  // A listing shows no more files than its rows; one more says that there were more.
  TRY(read_table(
      in, h.file_count, t.files, t, [&] { return read_file_entry(in, enc); },
      listing::kMaxListingRows + 1));
  TRY(read_table(in, h.icon_count, t.icons, t, [&] { return read_icon_entry(in, enc); }));
  TRY(read_table(in, h.ini_count, t.ini_entries, t, [&] { return read_ini_entry(in, enc); }));
  TRY(read_table(in, h.registry_count, t.registry_entries, t,
                 [&] { return read_registry_entry(in, enc); }));
  TRY(read_table(in, h.delete_count, t.install_deletes, t,
                 [&] { return read_delete_entry(in, enc); }));
  TRY(read_table(in, h.uninstall_delete_count, t.uninstall_deletes, t,
                 [&] { return read_delete_entry(in, enc); }));
  TRY(read_table(in, h.run_count, t.run_entries, t, [&] { return read_run_entry(in, enc); }));
  TRY(read_table(in, h.uninstall_run_count, t.uninstall_run_entries, t,
                 [&] { return read_run_entry(in, enc); }));
  if (v.from(4, 0)) {
    TRY_ASSIGN(t.wizard, read_wizard_data(in, h.compression, encrypted));
  }
  return {};
}

}  // namespace

InnoResult<InnoEntryTables> read_entry_tables(ReadWindow& file, InnoStreamReader& primary,
                                              const InnoVersion& version, SetupHeader& header,
                                              listing::ListingAccount& account,
                                              std::uint64_t stream_cap) {
  InnoEntryTables t;
  // The primary stream's decoder is held in the account already. The tables take half of what it
  // leaves, so that the data entries the files name, and their decoder, have the rest.
  t.memory_limit = std::min(kInnoTablesMemory / 2, account.memory_left() / 2);
  FieldReader in(primary, version, &account);
  INNO_TRY(as_inno(read_table(in, header.language_count, t.languages, t,
                              [&] { return read_language_entry(in); })));
  t.encoding = select_entry_encoding(version, t.languages);
  INNO_TRY(as_inno(in.hold(kDecodedPerStored * header.pending_size())));
  header.decode_texts(t.encoding);
  INNO_TRY(as_inno(read_primary_tables(in, header, t)));
  INNO_TRY(end_check(primary, InnoHeaderStream::Primary));
  // The primary decoder has given its memory back; the tables read so far stay held, by `in`,
  // beside the secondary one.
  INNO_TRY_ASSIGN(auto secondary,
                  as_inno(open_header_stream(file, primary.end_position(), version, stream_cap,
                                             listing::half_share(account))));
  FieldReader data_in(secondary, version, &account);
  t.memory_limit = std::min(kInnoTablesMemory, t.held + account.memory_left());
  INNO_TRY(as_inno(read_table(data_in, header.data_entry_count, t.data_entries, t,
                              [&] { return read_data_entry(data_in, header.compression); })));
  INNO_TRY(end_check(secondary, InnoHeaderStream::Secondary));
  return t;
}

}  // namespace tarvok::inno
