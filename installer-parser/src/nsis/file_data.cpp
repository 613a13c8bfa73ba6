#include "nsis/file_data.hpp"

#include "base/byte_reader.hpp"
#include "listing/listing.hpp"
#include "nsis/errors.hpp"

namespace tarvok::nsis {
namespace {

struct Located {
  ByteView source;
  std::uint64_t position = 0;
};

Located locate(const NsisArchive& archive, std::uint32_t data_offset) {
  if (archive.solid) return {archive.solid_data, data_offset};
  return {archive.file, listing::saturating_add(archive.data_start, data_offset)};
}

std::optional<DataLength> length_at(const Located& at) {
  const auto word = ByteReader(at.source).u32le(at.position);
  if (!word) return std::nullopt;
  return DataLength{(*word & 0x80000000u) != 0, *word & 0x7FFFFFFFu};
}

bool payload_fits(const Located& at, const DataLength& length) {
  return at.position + 4 + length.size <= at.source.size();
}

}  // namespace

std::optional<DataLength> file_data_length(const NsisArchive& archive, std::uint32_t data_offset) {
  return length_at(locate(archive, data_offset));
}

Status check_file_data(const NsisArchive& archive, std::uint32_t data_offset) {
  const Located at = locate(archive, data_offset);
  const auto length = length_at(at);
  if (length && payload_fits(at, *length)) return {};
  if (archive.solid_state == SolidState::Failed && archive.solid_error) {
    return fail(*archive.solid_error);
  }
  if (archive.solid_state == SolidState::Cut) return fail(output_limit(archive.budget));
  if (!length) {
    return fail(truncated("file data length prefix", listing::saturating_add(at.position, 4),
                          at.source.size()));
  }
  return fail(truncated("file data payload", at.position + 4 + length->size, at.source.size()));
}

std::optional<ByteView> file_data(const NsisArchive& archive, std::uint32_t data_offset) {
  const Located at = locate(archive, data_offset);
  const auto length = length_at(at);
  if (!length || !payload_fits(at, *length)) return std::nullopt;
  return at.source.subspan(static_cast<std::size_t>(at.position + 4), length->size);
}

Result<Bytes> read_file_data(const NsisArchive& archive, std::uint32_t data_offset) {
  const Located at = locate(archive, data_offset);
  const auto length = length_at(at);
  if (!length) return fail(truncated("file data length prefix", 4, 0));
  if (!payload_fits(at, *length)) {
    return fail(truncated("file data payload", at.position + 4 + length->size, at.source.size()));
  }
  const ByteView stored =
      at.source.subspan(static_cast<std::size_t>(at.position + 4), length->size);
  if (archive.solid || !length->compressed) return Bytes(stored.begin(), stored.end());
  TRY_ASSIGN(auto out,
             decompress_nsis_data(stored, archive.method, NsisLimitMode::Fail, archive.budget));
  return std::move(out.data);
}

}  // namespace tarvok::nsis
