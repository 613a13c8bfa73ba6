/*
 * Serves bounded views of a RandomAccess source from one reusable buffer. view answers from the
 * buffer when the requested range already lies in it; otherwise it refills the buffer starting at
 * the offset. exact also requires the full length. Every source read goes through read, which
 * keeps the first failure and returns it for every later read.
 */
#include "platform/read_window.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace tarvok {

ReadWindow::ReadWindow(const RandomAccess& source, std::size_t capacity)
    : source_(source), size_(source.size()), capacity_(std::max<std::size_t>(capacity, 1)) {}

#if TARVOK_WINDOW_VIEW_CHECKS
ByteView stale_window_view() {
  std::fputs("ReadWindow: a view was used after its window read other bytes into its buffer\n",
             stderr);
  std::abort();
}
#endif

Result<WindowView> ReadWindow::view(std::uint64_t offset, std::size_t length) {
  // An offset at or past the end gives an empty view rather than an error; exact is what turns
  // that into one.
  if (offset >= size_) return WindowView{};
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>({length, capacity_, size_ - offset}));
  if (offset >= start_ && offset + want <= start_ + filled_) {
    return handed_out(ByteView(buffer_).subspan(static_cast<std::size_t>(offset - start_), want));
  }
#if TARVOK_WINDOW_VIEW_CHECKS
  ++generation_;
#endif
  // Refill from `offset` with as much as the buffer holds, so a reader moving forward in small
  // steps reads the file in large pieces.
  const std::size_t fill =
      static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, size_ - offset));
  if (buffer_.size() < fill)
    buffer_.resize(std::min(capacity_, std::max(fill, buffer_.size() * 2)));
  // filled_ is cleared before the read so that a failed refill never serves a range out of the
  // partly overwritten buffer.
  filled_ = 0;
  if (auto done = read(offset, std::span(buffer_).first(fill)); !done) return fail(done.error());
  start_ = offset;
  filled_ = fill;
  return handed_out(ByteView(buffer_).first(want));
}

Result<WindowView> ReadWindow::exact(std::uint64_t offset, std::size_t length) {
  TRY_ASSIGN(const WindowView bytes, view(offset, length));
  if (bytes.size() != length) {
    return fail(fmt::format("{} bytes at offset {:#x} lie past the end of {} bytes", length, offset,
                            size_));
  }
  return bytes;
}

Status ReadWindow::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (io_failure_) return fail(*io_failure_);
  auto done = source_.read_at(offset, out);
  if (!done) io_failure_ = done.error();
  return done;
}

}  // namespace tarvok
