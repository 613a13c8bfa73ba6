#include <zlib.h>

#include <algorithm>

#include "inno/setup_header.hpp"

namespace tarvok::inno {

// Reads the 53-byte record at `position`: a little-endian CRC-32, then a 49-byte body holding the
// use byte, salt, iteration count, base nonce and password test, in that order.
InnoResult<EncryptionHeader> read_encryption_header(ReadWindow& file, std::uint64_t position) {
  INNO_TRY_ASSIGN(const ByteView record, as_inno(file.exact(position, 53)));
  ByteCursor in{ByteReader(record)};
  EncryptionHeader h;
  INNO_TRY_ASSIGN(h.checksum, as_inno(in.u32le()));
  INNO_TRY_ASSIGN(const ByteView body, as_inno(in.bytes(49)));
  const auto computed = static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), body.data(), 49));
  const ByteReader r(body);
  const std::uint8_t use = body[0];
  // The use byte is checked before the checksum, so a value above 2 reports an invalid enum even
  // when the CRC is wrong too.
  if (use > 2) return inno_fail(InnoReadError::from_io(invalid_enum_value()));
  if (computed != h.checksum) {
    return inno_fail(InnoReadError::checksum_mismatch("Encryption header",
                                                      InnoChecksum::crc32(h.checksum, computed)));
  }
  h.use = static_cast<EncryptionUse>(use);
  std::copy_n(body.begin() + 1, 16, h.salt.begin());
  // Offsets 17 and 45 plus four bytes stay inside the 49-byte body, so value() here cannot meet a
  // short read.
  h.iterations = r.u32le(17).value();
  std::copy_n(body.begin() + 21, 24, h.base_nonce.begin());
  h.password_test = r.u32le(45).value();
  return h;
}

}  // namespace tarvok::inno
