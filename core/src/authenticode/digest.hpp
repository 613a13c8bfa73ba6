#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "authenticode/hash_ring.hpp"
#include "base/bytes.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"

namespace tarvok {

class LockedFile;

// The dotted OID of a digest algorithm.
std::string_view digest_algorithm_oid(DigestAlgorithm alg);

// (algorithm, digest) pairs in request order.
using DigestList = std::vector<std::pair<DigestAlgorithm, Bytes>>;

// One hasher per requested algorithm, in request order (duplicates give duplicate hashers); every
// byte fed goes to all of them from the same buffer.
class HasherSet {
 public:
  explicit HasherSet(std::span<const DigestAlgorithm> ids);
  ~HasherSet();
  HasherSet(const HasherSet&) = delete;
  HasherSet& operator=(const HasherSet&) = delete;

  // Large pieces are hashed by all hashers at once, one thread each; returns when all are done.
  void update(ByteView bytes);
  // Hashes an input read chunk by chunk (HashRing::stream); each hasher on its own thread, a fast
  // one running ahead of a slow one.
  Status stream(std::size_t chunk, const HashRing::Fill& fill);
  DigestList finish();
  bool empty() const { return hashers_.empty(); }

 private:
  HashRing& ring();
  std::vector<crypto::Hasher> hashers_;
  std::unique_ptr<HashRing> ring_;
};

// File bytes a digest leaves out.
struct ExcludedRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Streams [start, end) of the file into the set in chunks of up to 1 MiB, skipping the excluded
// ranges (any order, overlapping or crossing chunks) without copying.
Status hash_file_ranges(const LockedFile& file, std::uint64_t start, std::uint64_t end,
                        std::vector<ExcludedRange> excluded, HasherSet& set);

// The Authenticode digest of a PE image: everything but the CheckSum, the certificate-directory
// entry and the certificate table, padded to 8 bytes as a new table would be.
Result<DigestList> digest_pe(const LockedFile& file, std::span<const DigestAlgorithm> ids);

// The Authenticode digest of a cabinet; an unsigned cabinet hashes as it will once its signature
// area has been inserted.
Result<DigestList> digest_cab(const LockedFile& file, std::span<const DigestAlgorithm> ids);

struct FileSha256 {
  std::uint64_t size = 0;
  std::string hex;  // 64 lower-case hexadecimal characters
};

// The plain SHA-256 of a whole file, read under a shared lock so that it fails while the file
// is held by a LockedFile.
Result<FileSha256> hash_file_sha256(const std::string& path);
// The same of the open file `fd`, read by position from its start to the size it has now.
Result<FileSha256> hash_descriptor_sha256(int fd);

}  // namespace tarvok
