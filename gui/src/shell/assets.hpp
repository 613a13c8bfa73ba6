#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace tarvok::shell {

// One file of the page, Brotli-compressed at build time.
struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  const unsigned char* data;
  std::size_t size;
  std::size_t raw_size;
};

struct EmbeddedAssetSet {
  std::span<const EmbeddedAsset> assets;
  // "'sha256-<base64>'" of every script file, uncompressed.
  std::span<const std::string_view> script_hashes;
};

// The page files compiled into the program (generated at build time from the page folder).
const EmbeddedAssetSet& embedded_assets();

// How the shell reaches the page's files.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The uncompressed file, or nothing for an unknown path.
  virtual std::optional<Bytes> get(std::string_view path) const = 0;
  virtual std::vector<std::pair<std::string, Bytes>> all() const = 0;
  // Script hashes for a page: the global list plus the page's inline scripts (there are none).
  virtual std::vector<std::string> script_hashes(std::string_view page) const = 0;
};

// Decompresses on every lookup; the compressed data is static and read-only.
class AssetTable : public AssetProvider {
 public:
  explicit AssetTable(EmbeddedAssetSet set) : set_(set) {}

  std::optional<Bytes> get(std::string_view path) const override;
  std::vector<std::pair<std::string, Bytes>> all() const override;
  std::vector<std::string> script_hashes(std::string_view page) const override;

 private:
  EmbeddedAssetSet set_;
};

}  // namespace tarvok::shell
