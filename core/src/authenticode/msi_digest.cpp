#include "authenticode/msi_digest.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "authenticode/locked_file_access.hpp"
#include "authenticode/msi_streams.hpp"
#include "base/crypto.hpp"
#include "base/le.hpp"
#include "formats/cfb.hpp"
#include "platform/locked_file.hpp"
#include "platform/random_access.hpp"

namespace tarvok {
namespace {

// One storage being hashed: its members in digest order and the next one to take.
struct StorageFrame {
  std::uint32_t storage;
  std::vector<std::uint32_t> members;
  std::size_t next = 0;
};

// The members of a storage in digest order.
std::vector<std::uint32_t> digest_order(const cfb::Reader& reader, std::uint32_t storage) {
  const auto& entries = reader.entries();
  std::vector<std::uint32_t> members = reader.children(storage);
  std::stable_sort(members.begin(), members.end(), [&](std::uint32_t a, std::uint32_t b) {
    return msi_entry_order(entries[a].name, entries[b].name);
  });
  return members;
}

// Visits the package in digest order: each member of a storage as it comes (a storage before
// its own members), and each storage, the root included, once its members are done; the root's
// signature streams are left out. Walked with a stack of our own: a crafted package may nest
// storages tens of thousands deep.
Status walk_in_digest_order(
    const cfb::Reader& reader,
    const std::function<Status(const cfb::DirEntry&, std::uint32_t)>& member,
    const std::function<void(const cfb::DirEntry&)>& done) {
  const auto& entries = reader.entries();
  std::vector<StorageFrame> stack;
  stack.push_back({0, digest_order(reader, 0)});
  while (!stack.empty()) {
    StorageFrame& top = stack.back();
    if (top.next == top.members.size()) {
      done(entries[top.storage]);
      stack.pop_back();
      continue;
    }
    const bool in_root = stack.size() == 1;
    const std::uint32_t child = top.members[top.next++];
    const cfb::DirEntry& e = entries[child];
    if (in_root && is_msi_signature_stream(e.name)) continue;
    TRY(member(e, child));
    if (e.type == cfb::kStorage) {
      stack.push_back({child, digest_order(reader, child)});  // `top` is not used past this point
    }
  }
  return {};
}

// Streams' contents, each storage's class id after its members.
Status hash_storages(const cfb::Reader& reader, HasherSet& set) {
  return walk_in_digest_order(
      reader,
      [&](const cfb::DirEntry& e, std::uint32_t index) -> Status {
        if (e.type != cfb::kStream || e.size == 0 || cfb::is_marker(e.size)) return {};
        const auto hash = [&](ByteView piece) -> Status {
          set.update(piece);
          return {};
        };
        return with_context(reader.read_stream_pieces(index, hash),
                            fmt::format("读取流 {}", e.name_text()));
      },
      [&](const cfb::DirEntry& storage) { set.update(storage.clsid); });
}

}  // namespace

bool msi_entry_order(ByteView a, ByteView b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return a.size() > b.size();
}

namespace {

// The metadata of one entry as the extended signature's pre-hash takes it: the name without its
// terminating zero (none for the root), the class id of a storage or the low half of a stream's
// size, the state bits, and the times (none for the root).
void add_metadata(const cfb::DirEntry& e, bool root, crypto::Hasher& hasher) {
  if (!root) hasher.update(ByteView(e.name).first(e.name.size() - 2));
  if (e.type == cfb::kStream) {
    Bytes size;
    le::put_u32(size, e.size);
    hasher.update(size);
  } else {
    hasher.update(e.clsid);
  }
  hasher.update(e.state_bits);
  if (!root) hasher.update(e.times);
}

// The pre-hash of every entry's metadata, each storage before its members, leaving out the
// root's signature streams.
Bytes metadata_prehash(const cfb::Reader& reader, DigestAlgorithm id) {
  crypto::Hasher hasher(id);
  add_metadata(reader.entries()[0], true, hasher);
  (void)walk_in_digest_order(
      reader,
      [&](const cfb::DirEntry& e, std::uint32_t) -> Status {
        if (e.type == cfb::kStream || e.type == cfb::kStorage) add_metadata(e, false, hasher);
        return {};
      },
      [](const cfb::DirEntry&) {});
  return hasher.finish();
}

Result<DigestList> digest_package(const cfb::Reader& reader, std::span<const DigestAlgorithm> ids) {
  HasherSet set(ids);
  TRY(hash_storages(reader, set));
  return set.finish();
}

Result<cfb::Reader> open_package(const RandomAccess& source) {
  return with_context(cfb::Reader::open(source), "解析 MSI 复合文件");
}

}  // namespace

Result<DigestList> digest_msi_bytes(ByteView package, std::span<const DigestAlgorithm> ids) {
  const ViewSource source(package);
  TRY_ASSIGN(const cfb::Reader reader, open_package(source));
  return digest_package(reader, ids);
}

// The tables are read once; each stream's sectors are hashed as they are read.
Result<DigestList> digest_msi(const LockedFile& file, std::span<const DigestAlgorithm> ids) {
  const LockedFileSource source(file);
  TRY_ASSIGN(const cfb::Reader reader, open_package(source));
  return digest_package(reader, ids);
}

Result<DigestList> digest_signed_msi(const LockedFile& file, std::span<const DigestAlgorithm> ids) {
  const LockedFileSource source(file);
  TRY_ASSIGN(const cfb::Reader reader, open_package(source));
  std::optional<std::uint32_t> extended;
  for (std::uint32_t child : reader.children(0)) {
    if (is_msi_stream(reader.entries()[child].name, kMsiSignatureExStream)) extended = child;
  }
  if (!extended || ids.empty()) return digest_package(reader, ids);
  TRY_CONTEXT(const Bytes stored, reader.read_stream(*extended),
              fmt::format("读取流 {}", reader.entries()[*extended].name_text()));
  // The stream holds the pre-hash for the primary signature's algorithm, the first one asked.
  if (stored != metadata_prehash(reader, ids.front())) {
    return fail("MsiDigitalSignatureEx 与包的元数据不符");
  }
  DigestList out;
  for (DigestAlgorithm id : ids) {
    const DigestAlgorithm one[] = {id};
    HasherSet set(one);
    set.update(metadata_prehash(reader, id));
    TRY(hash_storages(reader, set));
    out.push_back(set.finish().front());
  }
  return out;
}

}  // namespace tarvok
