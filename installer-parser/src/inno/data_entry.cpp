/*
 * Reads one data-entry record of an Inno setup's secondary header stream and derives its
 * compression, encryption and call-filter levels from its flags. The record's field widths,
 * checksum kind and flag set all depend on the version the FieldReader carries. The helpers and
 * constants above the reader turn a DOS time and date, as 16-bit installers store them, into
 * FILETIME ticks counted from 1601.
 */
#include "inno/data_entry.hpp"

namespace tarvok::inno {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts the year from March so the leap day falls last, and era is floor(y/400) for negative
  // years too. Example 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and
  // 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Expects month in 1..12; the caller tests that range first, so short-circuit evaluation keeps
// days[month - 1] in bounds.
unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

constexpr std::uint64_t kTicksPerSecond = 10000000;
constexpr std::uint64_t kSeconds1601To1970 = 11644473600;

}  // namespace

// Time holds the hour in bits 15-11, the minute in bits 10-5 and two-second units in bits 4-0.
// Date holds years since 1980 in bits 15-9, the month in bits 8-5 and the day in bits 4-0. A bad
// time becomes midnight and a bad date 1980-01-01, each on its own: a seconds field of 31 gives 62
// and zeroes the whole time. Date 0x0021 with time 0 gives 3652 days, or 315532800 s; adding
// 11644473600 s gives 11960006400 s, times 10^7 ticks.
std::uint64_t dos_timestamp_to_filetime(std::uint16_t time, std::uint16_t date) {
  unsigned hour = time >> 11, minute = (time >> 5) & 0x3F, second = 2 * (time & 0x1F);
  if (hour > 23 || minute > 59 || second > 59) hour = minute = second = 0;
  unsigned year = 1980 + (date >> 9), month = (date >> 5) & 0xF, day = date & 0x1F;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    year = 1980;
    month = day = 1;
  }
  const std::int64_t days = days_from_civil(year, month, day);
  const auto seconds =
      static_cast<std::uint64_t>(days * 86400 + hour * 3600 + minute * 60 + second) +
      kSeconds1601To1970;
  return seconds * kTicksPerSecond;
}

Result<InnoDataEntry> read_data_entry(FieldReader& in, InnoCompression header_compression) {
  const InnoVersion& v = in.version();
  using F = InnoDataFlags;
  InnoDataEntry e;
  TRY_ASSIGN(e.first_slice, in.u32());
  TRY_ASSIGN(e.last_slice, in.u32());
  // Before 4.0 both slice numbers drop by one, but only when neither is zero; otherwise both stay
  // as read.
  if (v.before(4, 0) && e.first_slice != 0 && e.last_slice != 0) {
    --e.first_slice;
    --e.last_slice;
  }
  TRY_ASSIGN(e.chunk_offset, in.u32_or_u64(v.from(6, 5, 2)));
  if (v.from(4, 0, 1)) {
    TRY_ASSIGN(e.offset_in_chunk, in.u64());
  }
  TRY_ASSIGN(e.file_size, in.u32_or_u64(v.from(4, 0)));
  TRY_ASSIGN(e.chunk_size, in.u32_or_u64(v.from(4, 0)));
  using K = InnoChecksum::Kind;
  // Digest kinds size `expected` here and read it whole on the next step; the 32-bit kinds read
  // their value straight into expected32.
  if (v.from(6, 4)) {
    e.checksum.kind = K::Sha256;
    e.checksum.expected.resize(32);
  } else if (v.from(5, 3, 9)) {
    e.checksum.kind = K::Sha1;
    e.checksum.expected.resize(20);
  } else if (v.from(4, 2)) {
    e.checksum.kind = K::Md5;
    e.checksum.expected.resize(16);
  } else {
    e.checksum.kind = v.from(4, 0, 1) ? K::Crc32 : K::Adler32;
    TRY_ASSIGN(e.checksum.expected32, in.u32());
  }
  if (!e.checksum.expected.empty()) TRY(in.bytes(e.checksum.expected));
  if (v.bits16()) {
    TRY_ASSIGN(const std::uint16_t time, in.u16());
    TRY_ASSIGN(const std::uint16_t date, in.u16());
    e.timestamp = dos_timestamp_to_filetime(time, date);
  } else {
    TRY_ASSIGN(e.timestamp, in.u64());
  }
  TRY_ASSIGN(const std::uint32_t version_high, in.u32());
  TRY_ASSIGN(const std::uint32_t version_low, in.u32());
  e.file_version = (std::uint64_t{version_high} << 32) | version_low;

  FlagBits f(in);
  TRY(f.flag(true, F::VERSION_INFO_VALID));
  TRY(f.flag(v.before(6, 4, 3), F::VERSION_INFO_NOT_VALID));
  TRY(f.flag(v.from(2, 0, 17) && v.before(4, 0, 1), F::BZIPPED));
  TRY(f.flag(v.from(4, 0, 10), F::TIMESTAMP_IN_UTC));
  TRY(f.flag(v.from(4, 2, 0) && v.before(6, 4, 3), F::IS_UNINSTALLER_EXE));
  TRY(f.flag(v.from(4, 1, 8), F::CALL_INSTRUCTION_OPTIMIZED));
  TRY(f.flag(v.from(4, 2, 0) && v.before(6, 4, 3), F::TOUCH));
  TRY(f.flag(v.from(4, 2, 2), F::CHUNK_ENCRYPTED));
  TRY(f.flag(v.from(4, 2, 5), F::CHUNK_COMPRESSED));
  TRY(f.flag(v.from(5, 1, 13) && v.before(6, 4, 3), F::SOLID_BREAK));
  TRY(f.flag(v.from(5, 5, 7) && v.before(6, 3), F::SIGN));
  TRY(f.flag(v.from(5, 5, 7) && v.before(6, 3), F::SIGN_ONCE));
  TRY(f.finish());
  e.flags = static_cast<std::uint16_t>(f.value());
  // Before 4.2.5 every chunk counts as compressed, and a bzipped chunk always does.
  if (v.before(4, 2, 5) || (e.flags & F::BZIPPED)) e.flags |= F::CHUNK_COMPRESSED;

  if (v.from(6, 3) && v.before(6, 4, 3)) {
    TRY_ASSIGN(e.sign_mode, in.enum_byte(4));
  } else {
    // SIGN_ONCE is tested first, so with both sign flags set the mode is 2.
    e.sign_mode = (e.flags & F::SIGN_ONCE) ? 2 : (e.flags & F::SIGN) ? 1 : 0;
  }

  // With neither flag set the chunk keeps its default, Stored.
  if (e.flags & F::BZIPPED) {
    e.chunk_compression = InnoCompression::BZip2;
  } else if (e.flags & F::CHUNK_COMPRESSED) {
    e.chunk_compression = header_compression;
  }
  if (e.flags & F::CHUNK_ENCRYPTED) e.chunk_encryption = v.from(6, 4) ? 3 : v.from(5, 3, 9) ? 2 : 1;
  if (e.flags & F::CALL_INSTRUCTION_OPTIMIZED)
    e.call_filter = v.from(5, 3, 9) ? 3 : v.from(5, 2) ? 2 : 1;
  return e;
}

}  // namespace tarvok::inno
