#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "listing/account.hpp"
#include "listing/listing.hpp"

namespace tarvok::listing {

// The bounds every producer of rows keeps: kMaxListingRows rows, kMaxRowText of row text, paths
// Windows can hold, and, with an account, the rows' memory within it.
class RowBounds {
 public:
  RowBounds() = default;
  explicit RowBounds(ListingAccount& account) : held_(account), charged_(true) {}

  // Whether a row may still be built after `rows` rows; false once a bound is reached.
  bool room(std::uint64_t rows);
  // Whether the built row is taken: a path that is no Windows path is counted instead, and a row
  // past the text or the memory bound ends the listing.
  bool admit(const InstallerFile& row);
  // Rows past the bound were dropped before they came here: the row-cap warning says so.
  void cap() { capped_ = true; }
  // A row left out before it was built, its path being no Windows path.
  void count_long_path() { ++long_paths_; }

  // One warning for each bound reached: paths left out, the row bound, and the memory bound, also
  // when `account` or a reader before the rows (`short_of_memory`) ran out of it.
  void add_warnings(std::vector<std::string>& warnings, const ListingAccount& account,
                    bool short_of_memory) const;

 private:
  AccountHold held_;
  bool charged_ = false;
  std::uint64_t text_ = 0;
  std::uint64_t long_paths_ = 0;
  bool full_ = false;
  bool capped_ = false;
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
