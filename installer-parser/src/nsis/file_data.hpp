#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "listing/account.hpp"
#include "nsis/archive.hpp"

// Access to a file's stored data: a length word (bit 31: compressed) and the bytes it announces,
// found at a data offset in the solid stream or after the header block of the file.
namespace tarvok::nsis {

// Where the bytes of one block go while the data is read: the stored bytes, or the decompressed
// ones when the block of a non-solid installer is compressed.
class BlockSink {
 public:
  virtual ~BlockSink() = default;
  // The block's length, when it is known before its bytes: called once, before any write.
  virtual void expect(std::uint64_t size) { (void)size; }
  virtual void write(ByteView piece) = 0;
  // The block was read whole: called once, right after its last write.
  virtual void complete() {}
  // The most it holds in the listing's account while a block is written to it, whatever the
  // block's length; UINT64_MAX when that has no bound.
  virtual std::uint64_t most_held() const { return UINT64_MAX; }
};

// How much of the account a solid stream's decoder may take: half, so that blocks kept by sinks
// have room beside a large dictionary, or the whole, so that the stream is read to its end and
// a sink without room gives its block up. A non-solid block's decoder takes the whole: its
// dictionary is never larger than the block.
enum class DecoderShare : std::uint8_t { Half, Whole };

// The one pass over the data: the length word of every offset in `offsets`, and the bytes of each
// block that has a sink, handed over as they are decoded. A solid stream is decoded once, front
// to back, through a fixed window; its state and each offset's outcome are kept in the archive
// for the lookups below, replacing those of an earlier pass. Every byte handed over or decoded,
// stored ones included, is spent from the account's decode budget. The result per sink: the
// block was read whole, or why not (the texts of read_file_data).
std::map<std::uint32_t, Status> read_file_data_pass(
    NsisArchive& archive, std::span<const std::uint32_t> offsets,
    const std::map<std::uint32_t, BlockSink*>& sinks, listing::ListingAccount& account,
    DecoderShare share = DecoderShare::Whole);

// Data offsets are unsigned: a script cannot point back into the header. For a solid installer,
// an offset that no pass was asked for costs a pass of its own.
std::optional<DataLength> file_data_length(const NsisArchive& archive, std::uint32_t data_offset);
Status check_file_data(const NsisArchive& archive, std::uint32_t data_offset);
// The block's bytes, decompressed when the block says so (non-solid only), else as stored; for
// tests and tools, which hold them whole.
Result<Bytes> read_file_data(const NsisArchive& archive, std::uint32_t data_offset);

}  // namespace tarvok::nsis
