/*
 * Finds and parses the version text of an Inno installer, then reads the setup information that
 * follows it. read_inno_installer locates the loader table and takes the 64 bytes at its header
 * offset. It parses them with parse_version_text and passes the position after them to
 * read_setup_info, retrying with each version from version_candidates until one attempt succeeds.
 * read_setup_info reads the encryption header for 6.5 and later, then opens the header stream.
 * From that one stream and account it reads first the setup header and then the entry tables.
 */
#include "inno/setup_info.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "codepage/decode.hpp"

namespace tarvok::inno {
namespace {

// The version text always takes this many bytes, so the setup information starts exactly 64 bytes
// after the header offset.
constexpr std::size_t kVersionTextSize = 64;

// Strips one leading '+', accepts only decimal digits and stops as soon as the value passes 255.
// For example, "+12" gives 12, while "256", "1a" and "" give nothing.
std::optional<std::uint8_t> version_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

InnoResult<InnoVersion> parse_version_text(ByteView field) {
  std::size_t end = field.size();
  while (end > 0 && field[end - 1] == 0) --end;
  if (end == 0) end = field.size();
  const std::string_view text = as_chars(field.first(end));
  auto unknown = [&] {
    return inno_fail(InnoReadError::unknown_version(
        codepage::decode_replacing(codepage::Encoding::utf8, field)));
  };
  // Only the first '(' and the next ')' after it count. For "... (5.5.7) (u)" the inner text is
  // "5.5.7".
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return unknown();
  const std::size_t close = text.find(')', open + 1);
  if (close == std::string_view::npos) return unknown();

  std::vector<std::uint8_t> numbers;
  std::string_view inner = text.substr(open + 1, close - open - 1);
  for (;;) {
    const std::size_t dot = inner.find('.');
    const std::string_view piece = inner.substr(0, dot);
    // A piece that is not valid UTF-8 or not a number is skipped instead of failing. For example,
    // "5.x.5.7" gives 5, 5, 7.
    if (codepage::decode_strict(codepage::Encoding::utf8, as_bytes(piece))) {
      if (const auto n = version_piece(piece)) numbers.push_back(*n);
    }
    if (dot == std::string_view::npos) break;
    inner.remove_prefix(dot + 1);
  }
  // At least three numbers are needed. A fourth is optional and defaults to 0, and any beyond that
  // are ignored.
  if (numbers.size() < 3) return unknown();
  InnoVersion v =
      InnoVersion::make(numbers[0], numbers[1], numbers[2], numbers.size() > 3 ? numbers[3] : 0);
  // Below 6.3 the variant comes from the text after the ')'. A "(u)" or "(U)" there, with exactly
  // one character between the brackets, marks Unicode. "ISX" after the version, or the full
  // extensions name anywhere, marks ISX.
  if (v.before(6, 3)) {
    const std::string_view rest = text.substr(close + 1);
    const std::size_t u_open = rest.find('(');
    if (u_open != std::string_view::npos) {
      const std::size_t u_close = rest.find(')', u_open + 1);
      if (u_close == u_open + 2 && (rest[u_open + 1] == 'u' || rest[u_open + 1] == 'U'))
        v.variant |= InnoVersion::kUnicode;
    }
    if (rest.find("ISX") != std::string_view::npos ||
        text.find("Inno Setup Extensions") != std::string_view::npos)
      v.variant |= InnoVersion::kIsx;
  }
  return v;
}

InnoResult<InnoSetupInfo> read_setup_info(ReadWindow& file, std::uint64_t position,
                                          const SetupLoaderTable& loader,
                                          const InnoVersion& version,
                                          listing::ListingAccount& account,
                                          std::uint64_t stream_cap) {
  InnoSetupInfo info;
  info.version = version;
  info.loader = loader;
  // From 6.5 on, a fixed 53-byte encryption header sits between the version text and the header
  // stream.
  if (version.from(6, 5)) {
    INNO_TRY_ASSIGN(info.encryption, read_encryption_header(file, position));
    position += 53;
  }
  // The stream's decoder is charged to half of the account's share. The same stream `primary` is
  // later passed on to read the tables.
  INNO_TRY_ASSIGN(auto primary, as_inno(open_header_stream(file, position, version, stream_cap,
                                                           listing::half_share(account))));
  // The header's texts stay held, by `in`, until the tables are read.
  FieldReader in(primary, version, &account);
  INNO_TRY_ASSIGN(info.header, read_setup_header(in));
  INNO_TRY_ASSIGN(info.tables,
                  read_entry_tables(file, primary, version, info.header, account, stream_cap));
  return info;
}

InnoResult<InnoSetupInfo> read_inno_installer(ByteView file, std::uint64_t stream_cap) {
  // The source and window live only for this call.
  const ViewSource source(file);
  ReadWindow window(source);
  return read_inno_installer(window, stream_cap);
}

InnoResult<InnoSetupInfo> read_inno_installer(ReadWindow& file, std::uint64_t stream_cap) {
  listing::ListingAccount account(0);
  return read_inno_installer(file, account, stream_cap);
}

InnoResult<InnoSetupInfo> read_inno_installer(ReadWindow& file, listing::ListingAccount& account,
                                              std::uint64_t stream_cap) {
  // header_offset is read as signed and its magnitude is used as the position. The most negative
  // value is rejected first, because its negation does not fit.
  INNO_TRY_ASSIGN(const SetupLoaderTable loader, locate_loader_table(file));
  const auto signed_offset = static_cast<std::int64_t>(loader.header_offset);
  if (signed_offset == std::numeric_limits<std::int64_t>::min())
    return inno_fail(InnoReadError::from_io(Error("invalid seek to a negative position")));
  const auto position =
      static_cast<std::uint64_t>(signed_offset < 0 ? -signed_offset : signed_offset);
  // Any failure to get all 64 bytes is reported with one fixed message.
  INNO_TRY_ASSIGN(const ByteView text,
                  as_inno(file.exact(position, kVersionTextSize).map_error([](Error) {
                    return Error("failed to fill whole buffer");
                  })));
  INNO_TRY_ASSIGN(const InnoVersion version, parse_version_text(text));
  // A version above the newest supported one fails here without trying the candidates.
  if (version > kMaxInnoVersion) return inno_fail(InnoReadError::unsupported_version(version));
  const std::uint64_t after = position + kVersionTextSize;
  // The parsed version is tried first. Candidates are tried in order only after a failure, and the
  // last failure is returned if none succeeds.
  auto result = read_setup_info(file, after, loader, version, account, stream_cap);
  for (const InnoVersion& candidate : version_candidates(version)) {
    if (result) break;
    result = read_setup_info(file, after, loader, candidate, account, stream_cap);
  }
  return result;
}

}  // namespace tarvok::inno
