#include "listing/row_bounds.hpp"

#include "base/text.hpp"

namespace tarvok::listing {

bool RowBounds::room(std::uint64_t rows) {
  if (out_of_memory_ || full_) return false;
  if (rows >= kMaxListingRows || text_ >= kMaxRowText) full_ = capped_ = true;
  return !full_;
}

bool RowBounds::admit(const InstallerFile& row) {
  if (utf16_units(row.path) > kMaxPathUnits) {
    ++long_paths_;
    return false;
  }
  const std::uint64_t cost = row_text(row);
  if (cost > kMaxRowText - text_) {
    text_ = kMaxRowText;
    full_ = capped_ = true;
    return false;
  }
  if (charged_) {
    // The row's slot, with the slack of its growing vector, and its text.
    const std::uint64_t bytes = 2 * sizeof(InstallerFile) + 8 + row.id.size() + row.path.size() +
                                (row.note ? row.note->size() : 0) + 64;
    if (!held_.grow_to(held_.held() + bytes)) {
      out_of_memory_ = true;
      return false;
    }
  }
  text_ += cost;
  return true;
}

void RowBounds::add_warnings(std::vector<std::string>& warnings, const ListingAccount& account,
                             bool short_of_memory) const {
  if (long_paths_ > 0) warnings.push_back(long_path_warning(long_paths_));
  if (capped_) warnings.push_back(row_cap_warning());
  if (short_of_memory || out_of_memory_ || account.memory_refused())
    warnings.push_back(memory_warning(account));
}

std::size_t PathHash::operator()(std::string_view path) const {
  std::size_t h = 14695981039346656037ULL;
  for (const char c : path) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    h = (h ^ static_cast<unsigned char>(lower)) * 1099511628211ULL;
  }
  return h;
}

bool PathEqual::operator()(std::string_view a, std::string_view b) const {
  return text::iequals_ascii(a, b);
}

}  // namespace tarvok::listing
