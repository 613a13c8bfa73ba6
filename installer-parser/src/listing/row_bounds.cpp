/*
 * Keeps the shared bounds of a listing while rows are produced: row count, combined row and
 * warning text, Windows path length, per-item warnings, and memory charged to an optional account.
 * A producer calls room before building a row and admit after. It uses remark for repeat notes,
 * fit once the remarks are done, warn for per-item warnings, and add_warnings last to report what
 * was cut. full_ stays set once any bound stops the rows, and stopped_ keeps the bound that did
 * so. PathHash and PathEqual fold only ASCII letters, so keys equal under one hash alike under the
 * other.
 */
#include "listing/row_bounds.hpp"

#include "base/text.hpp"

namespace tarvok::listing {

namespace {

// The vector slot of a row or warning, with the slack of its growing vector.
constexpr std::uint64_t kSlotSlack = 64;

std::uint64_t row_bytes(const InstallerFile& row) {
  // Capacities are charged rather than sizes, since capacity is what the strings actually
  // allocate.
  return 2 * sizeof(InstallerFile) + kSlotSlack + row.id.capacity() + row.path.capacity() +
         (row.note ? row.note->capacity() : 0);
}

}  // namespace

void RowBounds::stop(RowBound bound) {
  full_ = true;
  // The first bound reached is the one the warning names; later stops only keep full_ set.
  if (!stopped_) stopped_ = bound;
}

bool RowBounds::hold(std::uint64_t bytes) {
  // Without an account every hold succeeds; a refused growth marks the listing short of memory and
  // makes room fail from then on.
  if (!charged_ || held_.grow_to(held_.held() + bytes)) return true;
  out_of_memory_ = true;
  return false;
}

bool RowBounds::room(std::uint64_t rows) {
  if (out_of_memory_ || full_) return false;
  if (rows >= kMaxListingRows) stop(RowBound::Count);
  if (text_ >= kMaxRowText) stop(RowBound::Text);
  return !full_;
}

bool RowBounds::admit(const InstallerFile& row) {
  // An overlong path is counted and skipped but does not end the listing, unlike the text and
  // memory bounds below.
  if (utf16_units(row.path) > kMaxPathUnits) {
    ++long_paths_;
    return false;
  }
  if (row_text(row) > kMaxRowText - text_) {
    stop(RowBound::Text);
    return false;
  }
  if (!hold(row_bytes(row))) return false;
  text_ += row_text(row);
  ++shown_;
  return true;
}

void RowBounds::remark(InstallerFile& row, std::string_view remark) {
  const std::uint64_t size = row.note ? row.note->size() : 0;
  const std::uint64_t capacity = row.note ? row.note->capacity() : 0;
  append_note(row.note, remark);
  // Only the note's growth is added, with the blank that append_note inserts; this can take text_
  // past the bound, which fit repairs.
  text_ += row.note->size() - size;
  // The note is made either way; a refusal only marks the listing short of memory.
  if (row.note->capacity() > capacity) (void)hold(row.note->capacity() - capacity);
}

void RowBounds::fit(std::vector<InstallerFile>& rows) {
  // Rows are popped from the end until text_ fits again. A wording from word_stop no longer
  // describes the cut, so it is dropped.
  if (text_ <= kMaxRowText) return;
  while (text_ > kMaxRowText && !rows.empty()) {
    text_ -= row_text(rows.back());
    rows.pop_back();
    --shown_;
  }
  // The text is what limits the rows shown now, whatever stopped them first.
  full_ = true;
  stopped_ = RowBound::Text;
  stop_warning_.reset();
}

void RowBounds::warn(std::vector<std::string>& warnings, std::string warning) {
  const std::uint64_t text = json_text_size(warning);
  // A warning must fit the count bound, its own text bound and the shared row text bound. Its JSON
  // size, quotes and escapes included, is what is counted.
  const bool fits = warnings_ < kMaxListingWarnings && text <= kMaxWarningText - warning_text_ &&
                    text <= kMaxRowText - text_;
  if (!fits || !hold(sizeof(std::string) + kSlotSlack + warning.capacity())) {
    ++warnings_left_out_;
    return;
  }
  ++warnings_;
  warning_text_ += text;
  text_ += text;
  warnings.push_back(std::move(warning));
}

void RowBounds::add_warnings(std::vector<std::string>& warnings, const ListingAccount& account,
                             bool short_of_memory) const {
  if (long_paths_ > 0) warnings.push_back(long_path_warning(long_paths_));
  // A wording from word_stop takes the place of the general row-cap warning.
  if (stopped_)
    warnings.push_back(stop_warning_ ? *stop_warning_ : row_cap_warning(*stopped_, shown_));
  if (warnings_left_out_ > 0) warnings.push_back(warnings_left_out_warning(warnings_left_out_));
  if (short_of_memory || out_of_memory_ || account.memory_refused())
    warnings.push_back(memory_warning(account));
}

std::size_t PathHash::operator()(std::string_view path) const {
  std::size_t h = 14695981039346656037ULL;
  for (const char c : path) {
    // Only A to Z are folded, matching PathEqual, so "Setup.EXE" and "setup.exe" hash alike.
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    h = (h ^ static_cast<unsigned char>(lower)) * 1099511628211ULL;
  }
  return h;
}

bool PathEqual::operator()(std::string_view a, std::string_view b) const {
  return text::iequals_ascii(a, b);
}

}  // namespace tarvok::listing
