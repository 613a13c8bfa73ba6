#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "platform/random_access.hpp"

// Debug and sanitizer builds check every use of a window's view against the window.
#if !defined(NDEBUG) || defined(TARVOK_CHECK_VIEWS)
#define TARVOK_WINDOW_VIEW_CHECKS 1
#else
#define TARVOK_WINDOW_VIEW_CHECKS 0
#endif

namespace tarvok {

class ReadWindow;

// Bytes a ReadWindow handed out, valid until the window next refills its buffer. Checked builds
// keep the window's generation with them and end the program with a message when a view is used
// after the refill; other builds hold the bytes alone. Bytes of no window are never stale.
class WindowView {
 public:
  WindowView() = default;
  WindowView(ByteView bytes) : bytes_(bytes) {}  // NOLINT: plain bytes are a view too

  const std::uint8_t* data() const { return bytes().data(); }
  std::size_t size() const { return bytes().size(); }
  bool empty() const { return bytes().empty(); }
  ByteView::iterator begin() const { return bytes().begin(); }
  ByteView::iterator end() const { return bytes().end(); }
  std::uint8_t operator[](std::size_t i) const { return bytes()[i]; }
  WindowView subspan(std::size_t offset, std::size_t count = std::dynamic_extent) const {
    WindowView out = *this;
    out.bytes_ = bytes().subspan(offset, count);
    return out;
  }
  WindowView first(std::size_t count) const { return subspan(0, count); }
  operator ByteView() const { return bytes(); }  // NOLINT: read where a view is taken

 private:
  friend class ReadWindow;
  ByteView bytes() const;

  ByteView bytes_;
#if TARVOK_WINDOW_VIEW_CHECKS
  const ReadWindow* window_ = nullptr;
  std::uint64_t generation_ = 0;
#endif
};

// A file read with positional reads through one buffer of bounded size, so a reader of a large
// file holds no more than the buffer and a file that another program shrinks gives an error
// instead of a signal. The size is the one at open; the first failed read is kept, so a caller
// can tell a shrunk file from a malformed one after the reader gave up.
class ReadWindow {
 public:
  static constexpr std::size_t kDefaultCapacity = 1 << 20;

  explicit ReadWindow(const RandomAccess& source, std::size_t capacity = kDefaultCapacity);
  ReadWindow(const ReadWindow&) = delete;
  ReadWindow& operator=(const ReadWindow&) = delete;

  std::uint64_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // The bytes from `offset`, at most `length` of them and never past the end; `length` above the
  // capacity is cut to it. Valid until the next call on this window.
  Result<WindowView> view(std::uint64_t offset, std::size_t length);
  // Exactly `length` bytes from `offset` (at most the capacity), or the error of a read past the
  // end.
  Result<WindowView> exact(std::uint64_t offset, std::size_t length);
  // Fills the whole buffer, of any length, without going through the window.
  Status read(std::uint64_t offset, std::span<std::uint8_t> out);

  // The first read that failed, when one did.
  const std::optional<Error>& io_failure() const { return io_failure_; }

 private:
  const RandomAccess& source_;
  std::uint64_t size_;
  std::size_t capacity_;
  Bytes buffer_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
  std::optional<Error> io_failure_;
#if TARVOK_WINDOW_VIEW_CHECKS
  friend class WindowView;
  std::uint64_t generation_ = 0;  // counts the refills of the buffer
#endif
  WindowView handed_out(ByteView bytes) const;
};

#if TARVOK_WINDOW_VIEW_CHECKS
ByteView stale_window_view();  // ends the program

inline ByteView WindowView::bytes() const {
  if (window_ != nullptr && window_->generation_ != generation_) return stale_window_view();
  return bytes_;
}
inline WindowView ReadWindow::handed_out(ByteView bytes) const {
  WindowView out(bytes);
  out.window_ = this;
  out.generation_ = generation_;
  return out;
}
#else
inline ByteView WindowView::bytes() const {
  return bytes_;
}
inline WindowView ReadWindow::handed_out(ByteView bytes) const {
  return WindowView(bytes);
}
#endif

}  // namespace tarvok
