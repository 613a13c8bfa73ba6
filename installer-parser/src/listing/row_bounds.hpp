#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "listing/account.hpp"
#include "listing/listing.hpp"

namespace tarvok::listing {

// The bounds every producer of rows keeps: kMaxListingRows rows, kMaxRowText of text for rows
// and warnings together, paths Windows can hold, warnings raised per item within their own
// bounds, and, with an account, what the rows and warnings hold within it.
class RowBounds {
 public:
  RowBounds() = default;
  explicit RowBounds(ListingAccount& account) : held_(account), charged_(true) {}

  // Whether a row may still be built after `rows` rows; false once a bound is reached.
  bool room(std::uint64_t rows);
  // Whether the built row is taken: a path that is no Windows path is counted instead, and a row
  // past the text or the memory bound ends the listing.
  bool admit(const InstallerFile& row);
  // Rows past the count bound were dropped before they came here: the row-cap warning says so.
  void cap() {
    if (!stopped_) stopped_ = RowBound::Count;
  }
  // The bound that stopped the rows, if one did.
  std::optional<RowBound> stopped() const { return stopped_; }
  // Words the warning of the bound reached in place of the general one, when the caller knows
  // which rows it cut.
  void word_stop(std::string warning) { stop_warning_ = std::move(warning); }
  // A row left out before it was built, its path being no Windows path.
  void count_long_path() { ++long_paths_; }

  // Joins a repeat remark to a taken row's note; its text counts from then on.
  void remark(InstallerFile& row, std::string_view remark);
  // Once the remarks are made: drops rows from the end until rows and warnings fit the text
  // bound again.
  void fit(std::vector<InstallerFile>& rows);

  // Adds a warning raised per item, or counts it as left out past the warning bounds.
  void warn(std::vector<std::string>& warnings, std::string warning);

  // One warning for each bound reached: paths left out, the row bound, warnings left out, and the
  // memory bound, also when `account` or a reader before the rows (`short_of_memory`) ran out of
  // it.
  void add_warnings(std::vector<std::string>& warnings, const ListingAccount& account,
                    bool short_of_memory) const;

 private:
  bool hold(std::uint64_t bytes);
  void stop(RowBound bound);

  AccountHold held_;
  bool charged_ = false;
  std::uint64_t text_ = 0;
  std::uint64_t shown_ = 0;
  std::uint64_t long_paths_ = 0;
  std::uint64_t warnings_ = 0;
  std::uint64_t warning_text_ = 0;
  std::uint64_t warnings_left_out_ = 0;
  bool full_ = false;
  std::optional<RowBound> stopped_;
  std::optional<std::string> stop_warning_;
  bool out_of_memory_ = false;
};

// Row paths compared as the listing marks repeats: ASCII letters in either case.
struct PathHash {
  std::size_t operator()(std::string_view path) const;
};
struct PathEqual {
  bool operator()(std::string_view a, std::string_view b) const;
};

}  // namespace tarvok::listing
