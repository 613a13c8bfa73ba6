#include "authenticode/msi_digest.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "authenticode/locked_file_access.hpp"
#include "authenticode/msi_streams.hpp"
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

// Streams in digest order, each storage's members before its class id. Walked with a stack of
// our own: a crafted package may nest storages tens of thousands deep.
Status hash_storages(const cfb::Reader& reader, HasherSet& set) {
  const auto& entries = reader.entries();
  const auto frame = [&](std::uint32_t storage) {
    StorageFrame f{storage, reader.children(storage)};
    std::stable_sort(f.members.begin(), f.members.end(), [&](std::uint32_t a, std::uint32_t b) {
      return msi_entry_order(entries[a].name, entries[b].name);
    });
    return f;
  };
  std::vector<StorageFrame> stack;
  stack.push_back(frame(0));
  while (!stack.empty()) {
    StorageFrame& top = stack.back();
    if (top.next == top.members.size()) {
      set.update(entries[top.storage].clsid);
      stack.pop_back();
      continue;
    }
    const bool in_root = stack.size() == 1;
    const std::uint32_t child = top.members[top.next++];
    const cfb::DirEntry& e = entries[child];
    if (in_root && is_msi_signature_stream(e.name)) continue;
    if (e.type == cfb::kStorage) {
      stack.push_back(frame(child));  // `top` is not used past this point
    } else if (e.type == cfb::kStream && e.size != 0 && !cfb::is_marker(e.size)) {
      const auto hash = [&](ByteView piece) -> Status {
        set.update(piece);
        return {};
      };
      TRY(with_context(reader.read_stream_pieces(child, hash),
                       fmt::format("读取流 {}", e.name_text())));
    }
  }
  return {};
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

Result<DigestList> digest_package(const RandomAccess& source,
                                  std::span<const DigestAlgorithm> ids) {
  TRY_CONTEXT(const cfb::Reader reader, cfb::Reader::open(source), "解析 MSI 复合文件");
  HasherSet set(ids);
  TRY(hash_storages(reader, set));
  return set.finish();
}

}  // namespace

Result<DigestList> digest_msi_bytes(ByteView package, std::span<const DigestAlgorithm> ids) {
  return digest_package(ViewSource(package), ids);
}

// The tables are read once; each stream's sectors are hashed as they are read.
Result<DigestList> digest_msi(const LockedFile& file, std::span<const DigestAlgorithm> ids) {
  return digest_package(LockedFileSource(file), ids);
}

}  // namespace tarvok
