#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "inner/archive_window.hpp"
#include "inner/inner_limits.hpp"

// 7z and zip archives that an installer unpacks at install time: their members from their bytes.
namespace tarvok::inner {

enum class InnerArchiveKind : std::uint8_t { SevenZip, Zip, Neither };

// Looks at most at the first 8 bytes.
InnerArchiveKind sniff_inner_archive(ByteView head);

struct InnerMember {
  std::string name;
  std::uint64_t position = 0;  // among all entries, folders and skipped ones included
  std::uint64_t size = 0;
  std::uint64_t packed_size = 0;
};

struct InnerMembers {
  std::vector<InnerMember> members;
  std::uint64_t entries = 0;  // all entries the archive declares
  std::uint64_t read = 0;     // the first entries, those read
  // What ended the reading before all entries, its limit and how many of the bounded thing the
  // archive declares (the memory bound: its bytes, nothing declared).
  InnerBound bound = InnerBound::None;
  std::uint64_t bound_limit = 0;
  std::uint64_t bound_declared = 0;
  std::uint64_t long_paths = 0;  // entries skipped: a path longer than kMaxPathUnits
  std::uint64_t held = 0;        // bytes the members hold
};

// The files of an archive's bytes, or the reason (a Chinese text) why it cannot be listed.
Result<InnerMembers> list_archive_members(ByteView bytes, const InnerLimits& limits = {});
// The same for an archive held in part (see ArchiveWindow).
Result<InnerMembers> list_archive_members(const ArchiveWindow& bytes,
                                          const InnerLimits& limits = {});

// The listing's warnings for members read short of the archive's entries or skipped, each naming
// its bound, for the archive shown as `display`.
std::vector<std::string> member_warnings(const InnerMembers& members, std::string_view display);

}  // namespace tarvok::inner
