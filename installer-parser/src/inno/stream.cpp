/*
 * Decodes Inno header streams: a CRC-checked stream header followed by data cut into CRC-checked
 * blocks, stored raw or compressed with zlib or LZMA1. InnoBlockReader reads the 4-byte CRC in
 * front of each chunk and checks it before handing out the chunk's bytes. InnoStreamReader::Impl
 * pulls that data through a 32 KiB input buffer into the matching decoder and counts the output
 * against a cap. It keeps decoded bytes in a 16 KiB look-ahead so that small reads are cheap.
 * open_header_stream parses the stream header as the version lays it out, checks its CRC, sets up
 * the decoder and its memory hold, and returns the reader. The ByteView overload also keeps its
 * source and window alive inside the reader.
 */
#include "inno/stream.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>

#include "inno/error.hpp"

namespace tarvok::inno {

// Both ends are clamped to the file. With a 100-byte file, start 90 and stored_size 50, reading
// runs from 90 to 100.
InnoBlockReader::InnoBlockReader(ReadWindow& file, std::uint64_t start, std::uint64_t stored_size)
    : file_(&file),
      position_(std::min<std::uint64_t>(start, file.size())),
      limit_(position_ + std::min<std::uint64_t>(stored_size, file.size() - position_)) {}

// Each chunk is a 4-byte CRC followed by up to chunk_.size() bytes, and the last chunk may be
// shorter. The chunk's CRC is checked before any of its bytes are copied out.
Result<std::size_t> InnoBlockReader::read(std::span<std::uint8_t> out) {
  std::size_t copied = 0;
  while (copied < out.size()) {
    if (chunk_pos_ == chunk_len_) {
      // Fewer than 4 bytes left ends the data without an error, and the reader returns what it has
      // copied so far.
      if (limit_ - position_ < 4) {
        position_ = limit_;
        return copied;
      }
      TRY_ASSIGN(const ByteView word, file_->exact(position_, 4));
      const std::uint32_t stored = ByteReader(word).u32le(0).value();
      position_ += 4;
      // The chunk's length is bounded by the chunk buffer and by what remains before the limit.
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), limit_ - position_));
      // A CRC with no data after it is an error.
      if (n == 0) return fail("Unexpected Inno block end");
      TRY_ASSIGN(const ByteView piece, file_->exact(position_, n));
      std::copy_n(piece.begin(), n, chunk_.begin());
      position_ += n;
      const auto computed = static_cast<std::uint32_t>(
          crc32(crc32(0, nullptr, 0), chunk_.data(), static_cast<uInt>(n)));
      if (computed != stored) {
        return fail(
            InnoReadError::checksum_mismatch("Inno block", InnoChecksum::crc32(stored, computed))
                .as_io());
      }
      chunk_pos_ = 0;
      chunk_len_ = n;
    }
    // Copies from the checked chunk until `out` is full or the chunk runs out, then loops to load
    // the next chunk.
    const std::size_t take = std::min(out.size() - copied, chunk_len_ - chunk_pos_);
    std::copy_n(chunk_.begin() + static_cast<std::ptrdiff_t>(chunk_pos_), take,
                out.begin() + static_cast<std::ptrdiff_t>(copied));
    chunk_pos_ += take;
    copied += take;
  }
  return copied;
}

struct InnoStreamReader::Impl {
  Impl(ReadWindow& file, std::uint64_t start, std::uint64_t stored, StreamKind k, std::uint64_t c)
      : blocks(file, start, stored), kind(k), stored_size(stored), cap(c) {}
  // Releases the decoder and its memory hold however the stream ends.
  ~Impl() { end_decoder(); }

  // Set when the reader was opened over bytes in memory: the window it reads through.
  std::unique_ptr<ViewSource> own_source;
  // own_source and own_window are declared before `blocks`, so they are destroyed after it.
  // `blocks` keeps a pointer into own_window.
  std::unique_ptr<ReadWindow> own_window;
  InnoBlockReader blocks;
  StreamKind kind;
  std::uint64_t stored_size;
  std::uint64_t cap;
  // Counts every byte the decoder has produced, including bytes still waiting unread in `ahead`.
  std::uint64_t produced = 0;
  std::vector<std::uint8_t> input;
  std::size_t input_pos = 0;
  bool input_done = false;
  bool finished = false;
  z_stream z{};
  bool zlib_ready = false;
  lzma_stream x = LZMA_STREAM_INIT;
  bool lzma_ready = false;
  listing::LzmaDictionary dictionary;
  // The decoder's state and dictionary, held in the listing's account until the stream ends.
  listing::AccountHold decoder_memory;

  // Can run more than once: the flags are cleared, so a later call touches neither decoder and
  // only resets the hold again.
  void end_decoder() {
    if (zlib_ready) inflateEnd(&z);
    if (lzma_ready) lzma_end(&x);
    zlib_ready = lzma_ready = false;
    decoder_memory.reset();
  }

  // Compressed data can give anything up to the cap; stored data no more than its stored bytes.
  std::uint64_t bytes_left() const {
    // With cap 1000, produced 300, ahead_len 200 and ahead_pos 50, the reader has handed out 150
    // bytes and has room for 850.
    const std::uint64_t handed_out = produced - (ahead_len - ahead_pos);
    const std::uint64_t room = cap - std::min(cap, handed_out);
    if (kind != StreamKind::Stored) return room;
    return std::min(room, stored_size - std::min(stored_size, handed_out));
  }

  // Decoded bytes not yet handed out. Fields of a few bytes each would otherwise cost one
  // decoder call each, which was most of the time a header of thousands of entries took.
  std::array<std::uint8_t, 16 * 1024> ahead;
  std::size_t ahead_pos = 0;
  std::size_t ahead_len = 0;

  // When the look-ahead is empty, a request at least as large as the buffer skips it and is read
  // directly.
  Result<std::size_t> read_ahead(std::span<std::uint8_t> out) {
    if (ahead_pos == ahead_len) {
      if (out.size() >= ahead.size()) return read(out);
      TRY_ASSIGN(ahead_len, read(ahead));
      ahead_pos = 0;
    }
    const std::size_t n = std::min(out.size(), ahead_len - ahead_pos);
    std::copy_n(ahead.begin() + static_cast<std::ptrdiff_t>(ahead_pos), n, out.begin());
    ahead_pos += n;
    return n;
  }

  // Drops up to `n` bytes; fewer only at the end of the stream.
  Result<std::uint64_t> discard(std::uint64_t n) {
    std::uint64_t done = 0;
    while (done < n) {
      if (ahead_pos == ahead_len) {
        TRY_ASSIGN(ahead_len, read(ahead));
        ahead_pos = 0;
        if (ahead_len == 0) break;
      }
      const auto step =
          static_cast<std::size_t>(std::min<std::uint64_t>(n - done, ahead_len - ahead_pos));
      ahead_pos += step;
      done += step;
    }
    return done;
  }

  // Refills the input buffer when it is used up; false when the block reader has ended.
  Result<bool> refill() {
    if (input_pos < input.size()) return true;
    if (input_done) return false;
    input.resize(32 * 1024);
    TRY_ASSIGN(const std::size_t n, blocks.read(input));
    input.resize(n);
    input_pos = 0;
    if (n == 0) input_done = true;
    return n != 0;
  }

  // Once the input is done the decoder is told to finish. Z_BUF_ERROR, meaning no progress for
  // now, is not an error, so the loop keeps feeding input until some output appears.
  Result<std::size_t> read_zlib(std::span<std::uint8_t> out) {
    if (finished || out.empty()) return 0;
    for (;;) {
      TRY_ASSIGN(const bool more, refill());
      z.next_in = input.data() + input_pos;
      z.avail_in = static_cast<uInt>(input.size() - input_pos);
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z, more ? Z_NO_FLUSH : Z_FINISH);
      input_pos = input.size() - z.avail_in;
      const std::size_t n = out.size() - z.avail_out;
      if (rc == Z_STREAM_END) {
        finished = true;
        end_decoder();
        return n;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return fail("corrupt deflate stream");
      // A call that produced no output only loops again while more input can come; otherwise the
      // stream is reported incomplete.
      if (n > 0) return n;
      if (!more) return fail("incomplete deflate stream");
    }
  }

  // Works like read_zlib but through liblzma; LZMA_FINISH is used once the input is done.
  Result<std::size_t> read_lzma(std::span<std::uint8_t> out) {
    if (finished || out.empty()) return 0;
    for (;;) {
      TRY_ASSIGN(const bool more, refill());
      x.next_in = input.data() + input_pos;
      x.avail_in = input.size() - input_pos;
      x.next_out = out.data();
      x.avail_out = out.size();
      const lzma_ret rc = lzma_code(&x, more ? LZMA_RUN : LZMA_FINISH);
      input_pos = input.size() - x.avail_in;
      const std::size_t n = out.size() - x.avail_out;
      if (rc == LZMA_STREAM_END) {
        finished = true;
        end_decoder();
        return n;
      }
      if (rc == LZMA_MEM_ERROR || rc == LZMA_MEMLIMIT_ERROR)
        return fail("dictionary allocation too large");
      // A data error that the capped dictionary could explain is reported with the dictionary's
      // own text and bound, not as plain corruption.
      if (rc == LZMA_DATA_ERROR && dictionary.may_refer_past())
        return fail(Error(dictionary.past_text()).with(dictionary.bound()));
      if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
        if (!more) return fail("end reached but not decoder finished");
        return fail(fmt::format("corrupt LZMA stream (code {})", static_cast<int>(rc)));
      }
      if (n > 0) return n;
      if (!more) return fail("end reached but not decoder finished");
    }
  }

  // Dispatches to the decoder for this stream's kind and enforces the cap on the bytes produced.
  Result<std::size_t> read(std::span<std::uint8_t> out) {
    // One byte more than the cap may be asked for, so that a stream past the cap is seen.
    const std::uint64_t room = cap - std::min(cap, produced) + 1;
    // With cap 1000 and 1000 bytes produced, the room is 1. If one more byte arrives, produced
    // becomes 1001 and the read fails.
    out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), room)));
    Result<std::size_t> n = 0;
    switch (kind) {
      case StreamKind::Stored:
        n = blocks.read(out);
        break;
      case StreamKind::Zlib:
        n = read_zlib(out);
        break;
      case StreamKind::Lzma1:
        n = read_lzma(out);
        break;
    }
    if (!n) return n;
    produced += *n;
    if (produced > cap) {
      return fail(Error(fmt::format("Inno header stream is larger than the {} bytes allowed", cap))
                      .with(listing::ListingBound{
                          fmt::format("列表读取安装包头部数据的 {} 字节上限", cap)}));
    }
    return n;
  }
};

InnoStreamReader::InnoStreamReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InnoStreamReader::InnoStreamReader(InnoStreamReader&&) noexcept = default;
InnoStreamReader& InnoStreamReader::operator=(InnoStreamReader&&) noexcept = default;
InnoStreamReader::~InnoStreamReader() = default;

Result<std::size_t> InnoStreamReader::read(std::span<std::uint8_t> out) {
  return impl_->read_ahead(out);
}

// When the look-ahead already holds the whole request, it is copied with no decoder call at all.
Status InnoStreamReader::read_exact(std::span<std::uint8_t> out) {
  Impl& in = *impl_;
  if (in.ahead_len - in.ahead_pos >= out.size()) {
    std::copy_n(in.ahead.begin() + static_cast<std::ptrdiff_t>(in.ahead_pos), out.size(),
                out.begin());
    in.ahead_pos += out.size();
    return {};
  }
  std::size_t done = 0;
  while (done < out.size()) {
    TRY_ASSIGN(const std::size_t n, impl_->read_ahead(out.subspan(done)));
    // A zero-byte read means the stream ended before `out` was full.
    if (n == 0) return fail("failed to fill whole buffer");
    done += n;
  }
  return {};
}

Result<std::uint64_t> InnoStreamReader::discard(std::uint64_t n) {
  return impl_->discard(n);
}

StreamKind InnoStreamReader::kind() const {
  return impl_->kind;
}
std::uint64_t InnoStreamReader::stored_size() const {
  return impl_->stored_size;
}
std::uint64_t InnoStreamReader::bytes_left() const {
  return impl_->bytes_left();
}
// The block reader's position after the last chunk it has loaded.
std::uint64_t InnoStreamReader::end_position() const {
  return impl_->blocks.position();
}

// The stream header is a CRC of the fields after it. Those fields are a stored size and a
// compressed flag from 4.0.9 on, or a compressed and an uncompressed size before that.
Result<InnoStreamReader> open_header_stream(ReadWindow& file, std::uint64_t position,
                                            const InnoVersion& version, std::uint64_t cap,
                                            listing::DecoderCharge charge) {
  // The stream header is at most 17 bytes; offsets below count from `position`.
  if (position > file.size()) return fail(ByteReader(ByteView{}).bytes(position, 0).error());
  TRY_ASSIGN(const ByteView head, file.view(position, 17));
  const Bytes held(head.begin(), head.end());
  ByteCursor in{ByteReader(held)};
  TRY_ASSIGN(const std::uint32_t stored_crc, in.u32le());
  // The CRC covers the bytes from here to the end of the fields read, not itself.
  const std::uint64_t header_start = in.position();
  std::uint64_t stored_size = 0;
  StreamKind kind = StreamKind::Stored;
  if (version.from(4, 0, 9)) {
    // 6.7 and later store a 64-bit size; 4.0.9 up to 6.7 store 32 bits. A nonzero flag means LZMA1
    // from 4.1.6 on and zlib before that.
    if (version.from(6, 7)) {
      TRY_ASSIGN(stored_size, in.u64le());
    } else {
      TRY_ASSIGN(const std::uint32_t size, in.u32le());
      stored_size = size;
    }
    TRY_ASSIGN(const std::uint8_t compressed, in.u8());
    if (compressed != 0) kind = version.from(4, 1, 6) ? StreamKind::Lzma1 : StreamKind::Zlib;
  } else {
    TRY_ASSIGN(const std::uint32_t compressed_size, in.u32le());
    TRY_ASSIGN(const std::uint32_t uncompressed_size, in.u32le());
    std::uint64_t payload = 0;
    // A compressed size of 0xFFFFFFFF marks stored data, whose length is then the uncompressed
    // size.
    if (compressed_size == 0xFFFFFFFFu) {
      payload = uncompressed_size;
    } else {
      payload = compressed_size;
      kind = StreamKind::Zlib;
    }
    // Adds 4 CRC bytes for each started 4096-byte chunk. A payload of 10000 bytes spans 3 chunks
    // and takes 10012 stored bytes.
    stored_size = payload + 4 * ((payload + 4095) / 4096);
  }
  const ByteView header = ByteView(held).subspan(header_start, in.position() - header_start);
  const auto computed = static_cast<std::uint32_t>(
      crc32(crc32(0, nullptr, 0), header.data(), static_cast<uInt>(header.size())));
  if (computed != stored_crc) {
    return fail(InnoReadError::checksum_mismatch("Inno stream header",
                                                 InnoChecksum::crc32(stored_crc, computed))
                    .as_io());
  }

  // The blocks start right after the last header field read, at `position` plus that field's end.
  auto impl = std::make_unique<InnoStreamReader::Impl>(file, position + in.position(), stored_size,
                                                       kind, cap);
  if (kind == StreamKind::Zlib) {
    // zlib's fixed state size is charged to the account first. It must fit both the charge's share
    // and the account's remaining memory.
    if (charge.account) {
      impl->decoder_memory = listing::AccountHold(*charge.account);
      if (listing::kInflateStateMemory > charge.share ||
          !impl->decoder_memory.grow_to(listing::kInflateStateMemory)) {
        return fail(fmt::format(
            "the decoder's {} bytes of state are more than the listing's memory has left ({} "
            "bytes)",
            listing::kInflateStateMemory, charge.account->memory_left()));
      }
    }
    if (inflateInit(&impl->z) != Z_OK) return fail("zlib initialisation failed");
    impl->zlib_ready = true;
  } else if (kind == StreamKind::Lzma1) {
    // The block data starts with 5 bytes of LZMA properties (a props byte and a 32-bit dictionary
    // size), then the range coder's first byte.
    std::array<std::uint8_t, 6> start{};
    TRY_ASSIGN(const std::size_t got, impl->blocks.read(start));
    if (got < 5) return fail("failed to fill whole buffer");
    // A props byte must be below 225, which is 9*5*5 combinations of lc, lp and pb.
    if (start[0] >= 225) return fail("invalid props byte");
    const std::uint32_t dict = ByteReader(start).u32le(1).value();
    if (dict > 0xFFFFFFF0u) return fail("dict size too large");
    if (got < 6) return fail("failed to fill whole buffer");
    if (start[5] != 0) return fail("range decoder first byte is not zero");
    lzma_options_lzma options{};
    // For props 93: lc = 93 % 9 = 3, lp = (93 / 9) % 5 = 0, pb = 93 / 45 = 2.
    options.lc = start[0] % 9;
    options.lp = (start[0] / 9) % 5;
    options.pb = start[0] / 45;
    // The output never passes the cap, so a larger dictionary would never be used.
    TRY_ASSIGN(impl->dictionary,
               listing::hold_lzma_dictionary(options, dict, cap, charge, impl->decoder_memory));
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret rc = lzma_raw_decoder(&impl->x, filters);
    if (rc == LZMA_OPTIONS_ERROR) return fail("invalid props byte");
    if (rc != LZMA_OK) return fail("dictionary allocation too large");
    impl->lzma_ready = true;
    // The range coder's first byte goes to the decoder as its first input.
    impl->input.assign(1, start[5]);
    impl->input_pos = 0;
  }
  return InnoStreamReader(std::move(impl));
}

Result<InnoStreamReader> open_header_stream(ByteView file, std::uint64_t position,
                                            const InnoVersion& version, std::uint64_t cap,
                                            listing::DecoderCharge charge) {
  // The source and window are moved into the reader after opening. They stay at the same
  // addresses, so `blocks` keeps pointing at a live window.
  auto source = std::make_unique<ViewSource>(file);
  auto window = std::make_unique<ReadWindow>(*source);
  TRY_ASSIGN(auto reader, open_header_stream(*window, position, version, cap, charge));
  reader.impl_->own_source = std::move(source);
  reader.impl_->own_window = std::move(window);
  return reader;
}

}  // namespace tarvok::inno
