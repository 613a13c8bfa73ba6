#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "inner/archive_window.hpp"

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

// Entries read from one archive at most, folders and anti-items counted: a tiny archive can declare
// millions.
inline constexpr std::uint64_t kMaxInnerEntries = 100'000;

struct InnerMembers {
  std::vector<InnerMember> members;
  std::uint64_t entries = 0;  // all entries the archive declares
  std::uint64_t read = 0;     // entries read, at most kMaxInnerEntries
};

// The files of an archive's bytes, or the reason (a Chinese text) why it cannot be listed.
Result<InnerMembers> list_archive_members(ByteView bytes,
                                          std::uint64_t max_entries = kMaxInnerEntries);
// The same for an archive held in part (see ArchiveWindow).
Result<InnerMembers> list_archive_members(const ArchiveWindow& bytes,
                                          std::uint64_t max_entries = kMaxInnerEntries);

}  // namespace tarvok::inner
