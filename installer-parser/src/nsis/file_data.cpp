/*
 * Reads the data blocks that installer entries point at. Each block is a little-endian 32-bit word
 * followed by a payload: the word's top bit marks compression and its low 31 bits give the payload
 * size. In a non-solid archive each block lies in the file at data_start plus its offset, and
 * feed_from_file decodes it on its own. In a solid archive SolidPass decodes the single stream
 * from its start, drops the first solid_skip bytes, and meets each block as its bytes pass; it
 * feeds the sinks and fills a SolidIndex with each offset's length word and outcome. Every decoded
 * byte is spent from a ListingAccount, so one budget bounds all the blocks of a pass together.
 */
#include "nsis/file_data.hpp"

#include <algorithm>
#include <deque>
#include <queue>
#include <vector>

#include "base/byte_reader.hpp"
#include "listing/listing.hpp"
#include "nsis/errors.hpp"
#include "nsis/stream_decoder.hpp"

namespace tarvok::nsis {
namespace {

// Decoded bytes move through a scratch buffer of this size, so neither path holds a whole block
// unless its sink does.
constexpr std::size_t kPiece = 256 * 1024;

// The decoder's state is paid from the account: at most half of it when `share` says sinks
// keep blocks beside it.
DecoderCharge charge_for(listing::ListingAccount& account,
                         DecoderShare share = DecoderShare::Whole) {
  // Half gives the decoder a share from listing::half_share and leaves the rest of the account to
  // the sinks; Whole charges the account itself.
  return share == DecoderShare::Half ? listing::half_share(account) : DecoderCharge{&account};
}

DataLength length_of(std::uint32_t word) {
  // For example, 0x80000010 is a compressed block of 16 payload bytes, and 0x00000010 is a stored
  // block of the same size.
  return DataLength{(word & 0x80000000u) != 0, word & 0x7FFFFFFFu};
}

// ---- Non-solid: blocks read from the file where they lie.

std::uint64_t file_position(const NsisArchive& archive, std::uint32_t data_offset) {
  // Saturates instead of wrapping, so an offset near the top of the range cannot yield an earlier
  // position.
  return listing::saturating_add(archive.data_start, data_offset);
}

std::optional<DataLength> file_word(const NsisArchive& archive, std::uint32_t data_offset) {
  const std::uint64_t position = file_position(archive, data_offset);
  auto bytes = archive.file->view(position, 4);
  // A prefix cut off by the end of the file counts as absent, the same as one the view cannot
  // supply.
  if (!bytes || bytes->size() < 4) return std::nullopt;
  return length_of(*ByteReader(*bytes).u32le(0));
}

Status check_in_file(const NsisArchive& archive, std::uint32_t data_offset) {
  const std::uint64_t position = file_position(archive, data_offset);
  const std::uint64_t size = archive.file->size();
  const auto length = file_word(archive, data_offset);
  if (!length) {
    return fail(truncated("file data length prefix", listing::saturating_add(position, 4), size));
  }
  // The payload must end within the file: a block at position 1000 with size 50 needs a file of at
  // least 1054 bytes.
  if (position + 4 + length->size > size) {
    return fail(truncated("file data payload", position + 4 + length->size, size));
  }
  return {};
}

// What a compressed block decodes to, counted up to one byte past the decode budget and kept
// nowhere: the count is not spent, the decoding that keeps the bytes is.
Result<std::uint64_t> decoded_length(const NsisArchive& archive, std::uint64_t position,
                                     DataLength length, listing::ListingAccount& account) {
  WindowFeed feed(*archive.file, position + 4, length.size);
  TRY_ASSIGN(auto decoder, open_stream_decoder(archive.method, feed, InputEnd::Strict,
                                               account.decode_left(), false, charge_for(account)));
  std::vector<std::uint8_t> piece(kPiece);
  std::uint64_t total = 0;
  // The loop stops once the count passes the budget or the stream ends. The caller tells the two
  // apart by comparing the total with decode_left: with 100 bytes left, a 500-byte block counts to
  // 101 and is refused.
  while (total <= account.decode_left()) {
    // Never past one byte more than the budget, for the reason feed_from_file gives.
    const std::uint64_t room = account.decode_left() + 1 - total;
    const std::size_t wanted = room >= kPiece ? kPiece : static_cast<std::size_t>(room);
    TRY_ASSIGN(const std::size_t n, decoder->read(std::span(piece).first(wanted)));
    total += n;
    if (n < wanted) break;
  }
  return total;
}

// Room for an LZMA decoder's state beside its dictionary, whatever its literal settings.
constexpr std::uint64_t kLzmaStateRoom = 1u << 20;

// A block's LZMA stream declares its dictionary in its first bytes. When that dictionary fits in
// the account beside all the sink may hold, the block is decoded once, without first counting
// what it decodes to.
bool dictionary_fits(const NsisArchive& archive, std::uint64_t position, const BlockSink& sink,
                     const listing::ListingAccount& account) {
  auto head = archive.file->view(position + 4, 5);
  if (!head || head->size() < 5) return false;
  // The stream's first byte holds its properties and the next four bytes hold its dictionary size,
  // little-endian, as in the LZMA header.
  const std::uint64_t declared = *ByteReader(*head).u32le(1);
  const std::uint64_t room = account.memory_left();
  const std::uint64_t held = sink.most_held();
  // The check uses a difference so the sum of held bytes and room cannot overflow: with 80 MiB
  // left, 10 MiB held and a 64 MiB dictionary, 64 + 1 ≤ 70 fits.
  return held < room && declared + kLzmaStateRoom <= room - held;
}

// The block's bytes to the sink, decompressed or as stored, each one spent from the decode
// budget.
Status feed_from_file(const NsisArchive& archive, std::uint32_t data_offset, BlockSink& sink,
                      listing::ListingAccount& account) {
  const std::uint64_t position = file_position(archive, data_offset);
  const auto length = file_word(archive, data_offset);
  if (!length) return fail(truncated("file data length prefix", 4, 0));
  if (position + 4 + length->size > archive.file->size()) {
    return fail(truncated("file data payload", position + 4 + length->size, archive.file->size()));
  }
  const auto over_budget = [&] {
    // Spending everything that is left gives any later decode on the same account an empty budget.
    account.spend_all();
    return fail(output_limit(archive.budget));
  };
  // A stored block's size is its output size, so a block larger than the budget is refused before
  // any byte is read.
  if (!length->compressed && length->size > account.decode_left()) return over_budget();
  const NsisMethod method = length->compressed ? archive.method : NsisMethod::None;
  std::uint64_t dictionary_limit = account.decode_left();
  if (!length->compressed) {
    // Stored blocks and pre-counted LZMA blocks tell the sink their size in advance; other
    // compressed blocks do not.
    sink.expect(length->size);
  } else if (method == NsisMethod::Lzma && !dictionary_fits(archive, position, sink, account)) {
    // A block's stream never refers back past its own start, so once its length is known the
    // dictionary is no larger than the block and the sink holds the block at once, beside it.
    TRY_ASSIGN(const std::uint64_t decoded, decoded_length(archive, position, *length, account));
    if (decoded > account.decode_left()) return over_budget();
    // Counting costs a second decode of the block, but it lets the dictionary shrink from the
    // whole budget to the block's decoded length.
    dictionary_limit = decoded;
    sink.expect(decoded);
  }
  WindowFeed feed(*archive.file, position + 4, length->size);
  TRY_ASSIGN(auto decoder, open_stream_decoder(method, feed, InputEnd::Strict, dictionary_limit,
                                               false, charge_for(account)));
  std::vector<std::uint8_t> piece(kPiece);
  while (true) {
    // At most one byte past what is left: the LZMA dictionary was cut to it, so a stream asked
    // for more would fail as corrupt before the budget could be named.
    const std::uint64_t room = account.decode_left();
    // With 10 bytes left the read asks for 11. A decoder that returns 11 makes spend fail, which
    // names the budget; one that returns fewer ends the block.
    const std::size_t wanted = room >= kPiece ? kPiece : static_cast<std::size_t>(room + 1);
    TRY_ASSIGN(const std::size_t n, decoder->read(std::span(piece).first(wanted)));
    if (!account.spend(n)) return over_budget();
    sink.write(ByteView(piece).first(n));
    // A short read is the end of the stream; a full read may be followed by more.
    if (n < wanted) break;
  }
  return {};
}

// ---- Solid: one pass over the stream.

struct Active {
  // The data coordinate one past the block's last byte. Because greater-than is the comparison,
  // the priority queue pops the block that ends first.
  std::uint64_t end = 0;
  std::uint32_t offset = 0;
  bool operator>(const Active& other) const { return end > other.end; }
};

// A block with a sink, written as the pass crosses [start, end) in data coordinates; `start` lies
// just past the block's length word.
struct Feeding {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t offset = 0;
  BlockSink* sink = nullptr;
};

// A block whose offset has been reached but whose four length bytes may straddle decoded pieces;
// `got` counts the bytes copied so far.
struct Collecting {
  std::uint32_t offset = 0;
  std::array<std::uint8_t, 4> bytes{};
  std::uint64_t got = 0;
};

// One decode of the solid stream for a set of offsets. Positions in the decoded stream become data
// coordinates by subtracting solid_skip, and offsets are compared in those coordinates. A block's
// record becomes its length once the pass has decoded past the block's end. finish, stopped or
// failed then gives every offset still without a record an error, so after run each offset in the
// set has a record in the index.
class SolidPass {
 public:
  // Every decoded byte is spent from `account` as it comes, so what the sinks decode in turn
  // (inner archives) shares the one budget.
  SolidPass(const NsisArchive& archive, std::span<const std::uint32_t> offsets,
            const std::map<std::uint32_t, BlockSink*>& sinks, SolidIndex& index,
            listing::ListingAccount& account, DecoderShare share = DecoderShare::Whole)
      : archive_(archive),
        sinks_(sinks),
        index_(index),
        offsets_(offsets.begin(), offsets.end()),
        account_(account),
        share_(share) {
    // Sorted and unique, so take can walk the offsets once, with next_ marking the next one to
    // reach.
    std::sort(offsets_.begin(), offsets_.end());
    offsets_.erase(std::unique(offsets_.begin(), offsets_.end()), offsets_.end());
  }

  void run() {
    WindowFeed feed(*archive_.file, archive_.solid_offset, archive_.solid_length);
    auto decoder = open_stream_decoder(archive_.method, feed, InputEnd::Strict,
                                       account_.decode_left(), false, charge_for(account_, share_));
    if (!decoder) return failed(decoder.error());
    std::vector<std::uint8_t> piece(kPiece);
    std::uint64_t position = 0;
    while (true) {
      // When nothing is left to spend, one byte is probed. A stream that ends there is complete;
      // one that yields a byte or fails is cut at the budget.
      if (account_.decode_left() == 0) {
        std::uint8_t probe = 0;
        auto more = (*decoder)->read(std::span(&probe, 1));
        finish(position, !more || *more != 0 ? SolidState::Cut : SolidState::Complete);
        return;
      }
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), account_.decode_left()));
      auto n = (*decoder)->read(std::span(piece).first(want));
      if (!n) {
        // If the stream referred back past the dictionary the memory allowed, blocks already whole
        // are kept; any other read error voids the whole pass.
        if (const auto cut = (*decoder)->past_dictionary())
          return stopped(position, n.error(), *cut);
        return failed(n.error());
      }
      (void)account_.spend(*n);
      take(position, ByteView(piece).first(*n));
      position += *n;
      if (*n < want) break;
    }
    finish(position, SolidState::Complete);
  }

 private:
  // The decoded bytes at stream position `at`.
  void take(std::uint64_t at, ByteView bytes) {
    const std::uint64_t skip = archive_.solid_skip;
    // Bytes still inside solid_skip are dropped, and a piece that straddles the skip is trimmed.
    // For example, with a skip of 10, a 6-byte piece at position 8 keeps its last 4 bytes as data
    // 0 to 4.
    if (at + bytes.size() <= skip) return;
    if (at < skip) {
      bytes = bytes.subspan(static_cast<std::size_t>(skip - at));
      at = skip;
    }
    const std::uint64_t c0 = at - skip;
    const std::uint64_t c1 = c0 + bytes.size();
    // Every offset whose length word begins before this piece's end starts collecting.
    while (next_ < offsets_.size() && offsets_[next_] < c1) {
      collecting_.push_back({offsets_[next_++]});
    }
    for (auto it = collecting_.begin(); it != collecting_.end();) {
      while (it->got < 4 && it->offset + it->got < c1) {
        // The index lies inside this piece because the byte's data position is in [c0, c1):
        // positions below c0 were copied from earlier pieces.
        it->bytes[it->got] = bytes[static_cast<std::size_t>(it->offset + it->got - c0)];
        ++it->got;
      }
      if (it->got < 4) {
        ++it;
        continue;
      }
      const DataLength length = length_of(*ByteReader(it->bytes).u32le(0));
      const std::uint64_t end = std::uint64_t{it->offset} + 4 + length.size;
      lengths_[it->offset] = length;
      // The word is kept even if the payload never arrives, so lengths can still be answered for
      // cut blocks.
      index_.words.insert_or_assign(it->offset, length);
      active_.push({end, it->offset});
      if (const auto sink = sinks_.find(it->offset); sink != sinks_.end()) {
        sink->second->expect(length.size);
        // A new feeding entry is written from this same piece in the loop below. A zero-size block
        // completes at once, since its end has already been reached.
        feeding_.push_back({std::uint64_t{it->offset} + 4, end, it->offset, sink->second});
      }
      it = collecting_.erase(it);
    }
    for (auto it = feeding_.begin(); it != feeding_.end();) {
      const std::uint64_t from = std::max(it->start, c0);
      const std::uint64_t to = std::min(it->end, c1);
      if (from < to) {
        it->sink->write(bytes.subspan(static_cast<std::size_t>(from - c0),
                                      static_cast<std::size_t>(to - from)));
      }
      // The sink completes as soon as the pass reaches the block's end, not at the end of the
      // stream.
      if (it->end <= c1) {
        it->sink->complete();
        it = feeding_.erase(it);
      } else {
        ++it;
      }
    }
    // The heap yields blocks in order of their end, so every block that ends within the decoded
    // data is recorded as whole, with or without a sink.
    while (!active_.empty() && active_.top().end <= c1) {
      index_.records.insert_or_assign(active_.top().offset, lengths_[active_.top().offset]);
      active_.pop();
    }
  }

  void finish(std::uint64_t position, SolidState state) {
    const std::uint64_t data_length =
        position > archive_.solid_skip ? position - archive_.solid_skip : 0;
    index_.state = state;
    index_.error.reset();
    index_.cut.reset();
    index_.data_length = data_length;
    for (const std::uint32_t offset : offsets_) {
      // Records already whole, from this pass or an earlier pass over the same index, are kept.
      if (index_.records.contains(offset) && index_.records.at(offset)) continue;
      if (state == SolidState::Cut) {
        // Under Cut an unfinished block is charged to the budget. Otherwise it is charged to the
        // end of the stream: as a short payload when its word was read, and as a short prefix when
        // it was not.
        index_.records.insert_or_assign(offset, fail(output_limit(archive_.budget)));
      } else if (const auto length = lengths_.find(offset); length != lengths_.end()) {
        index_.records.insert_or_assign(
            offset, fail(truncated("file data payload",
                                   std::uint64_t{offset} + 4 + length->second.size, data_length)));
      } else {
        index_.records.insert_or_assign(
            offset,
            fail(truncated("file data length prefix", std::uint64_t{offset} + 4, data_length)));
      }
    }
    index_.read = true;
  }

  // The stream referred back past the dictionary the memory allows: like a stop at the budget,
  // the blocks read whole before it stay, the others get the error.
  void stopped(std::uint64_t position, const Error& error, const listing::LzmaDictionary& cut) {
    finish(position, SolidState::Stopped);
    index_.error = error;
    index_.cut = DictionaryCut{cut.declared, cut.size};
    for (const std::uint32_t offset : offsets_) {
      // finish has just given every offset a record, so `at` finds each one; only records that are
      // not whole take the stream's error.
      if (!index_.records.at(offset)) index_.records.insert_or_assign(offset, fail(error));
    }
  }

  // A failed stream holds no data at all.
  void failed(const Error& error) {
    index_.state = SolidState::Failed;
    index_.error = error;
    index_.cut.reset();
    index_.data_length = 0;
    // Records that were whole before the failure are replaced as well.
    for (const std::uint32_t offset : offsets_)
      index_.records.insert_or_assign(offset, fail(error));
    index_.read = true;
  }

  const NsisArchive& archive_;
  const std::map<std::uint32_t, BlockSink*>& sinks_;
  SolidIndex& index_;
  std::vector<std::uint32_t> offsets_;
  listing::ListingAccount& account_;
  DecoderShare share_;
  std::size_t next_ = 0;
  std::deque<Collecting> collecting_;
  std::vector<Feeding> feeding_;
  std::priority_queue<Active, std::vector<Active>, std::greater<>> active_;
  std::map<std::uint32_t, DataLength> lengths_;
};

const Result<DataLength>& solid_lookup(const NsisArchive& archive, std::uint32_t data_offset) {
  // Fills the archive's shared index lazily, even through a const archive. An offset not yet
  // recorded costs a fresh pass from the stream's start, with its own full budget and no sinks,
  // and the result stays for later lookups.
  SolidIndex& index = *archive.solid_index;
  if (!index.records.contains(data_offset)) {
    const std::uint32_t one[] = {data_offset};
    const std::map<std::uint32_t, BlockSink*> none;
    listing::ListingAccount account(archive.budget);
    SolidPass(archive, one, none, index, account).run();
  }
  return index.records.at(data_offset);
}

class Collector final : public BlockSink {
 public:
  // Appends each piece, so the whole block is held in memory.
  void write(ByteView piece) override { bytes.insert(bytes.end(), piece.begin(), piece.end()); }
  Bytes bytes;
};

}  // namespace

std::map<std::uint32_t, Status> read_file_data_pass(
    NsisArchive& archive, std::span<const std::uint32_t> offsets,
    const std::map<std::uint32_t, BlockSink*>& sinks, listing::ListingAccount& account,
    DecoderShare share) {
  std::map<std::uint32_t, Status> outcome;
  if (archive.solid) {
    // Each pass replaces the index, which drops the records of earlier lookups; the archive's
    // state fields are then copied from this pass.
    archive.solid_index = std::make_shared<SolidIndex>();
    SolidIndex& index = *archive.solid_index;
    SolidPass(archive, offsets, sinks, index, account, share).run();
    archive.solid_state = index.state;
    archive.solid_error = index.error;
    archive.solid_cut = index.cut;
    for (const auto& [offset, sink] : sinks) {
      // `at` needs every sink's offset to be among `offsets`, since only those offsets get
      // records.
      const Result<DataLength>& record = index.records.at(offset);
      outcome[offset] = record ? Status{} : Status(fail(record.error()));
    }
    return outcome;
  }
  // Without a solid stream `offsets` is unused. Sinks are fed in offset order from the shared
  // account, and a sink completes only when its block was read without error.
  for (const auto& [offset, sink] : sinks) {
    outcome[offset] = feed_from_file(archive, offset, *sink, account);
    if (outcome[offset]) sink->complete();
  }
  return outcome;
}

std::optional<DataLength> file_data_length(const NsisArchive& archive, std::uint32_t data_offset) {
  // The solid path may run a pass first. The word is found whenever the pass reached the block's
  // four length bytes, even if the payload was cut.
  if (!archive.solid) return file_word(archive, data_offset);
  solid_lookup(archive, data_offset);
  const auto& words = archive.solid_index->words;
  if (const auto word = words.find(data_offset); word != words.end()) return word->second;
  return std::nullopt;
}

Status check_file_data(const NsisArchive& archive, std::uint32_t data_offset) {
  if (!archive.solid) return check_in_file(archive, data_offset);
  const Result<DataLength>& record = solid_lookup(archive, data_offset);
  if (record) return {};
  return fail(record.error());
}

Result<Bytes> read_file_data(const NsisArchive& archive, std::uint32_t data_offset) {
  Collector collector;
  if (!archive.solid) {
    // Each call gets a fresh account with the whole budget.
    listing::ListingAccount account(archive.budget);
    TRY(feed_from_file(archive, data_offset, collector, account));
    return std::move(collector.bytes);
  }
  const std::uint32_t one[] = {data_offset};
  const std::map<std::uint32_t, BlockSink*> sinks = {{data_offset, &collector}};
  // A local index, so reading one block leaves the archive's index untouched. The pass still
  // decodes the stream from its start until the stream ends or the budget runs out.
  SolidIndex index;
  listing::ListingAccount account(archive.budget);
  SolidPass(archive, one, sinks, index, account).run();
  if (index.records.at(data_offset)) return std::move(collector.bytes);
  const auto word = index.words.find(data_offset);
  // Any failure is reported as a short prefix or a short payload, measured against the decoded
  // data length.
  if (word == index.words.end()) return fail(truncated("file data length prefix", 4, 0));
  return fail(truncated("file data payload", std::uint64_t{data_offset} + 4 + word->second.size,
                        index.data_length));
}

}  // namespace tarvok::nsis
