/*
 * Serves the page's build-time Brotli-compressed files by a linear search over the embedded table,
 * decompressing into a fresh buffer on every request; nothing is cached.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include "base/log.hpp"

namespace tarvok::shell {
namespace {

std::optional<Bytes> decompress(const EmbeddedAsset& asset) {
  // A zero-length file needs no decoding and yields empty bytes.
  if (asset.raw_size == 0) return Bytes{};
  Bytes out(asset.raw_size);
  std::size_t decoded = out.size();
  BrotliDecoderResult r = BrotliDecoderDecompress(asset.size, asset.data, &decoded, out.data());
  // The decoded length must equal the recorded raw size exactly, so a short result counts as a
  // failure too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.raw_size) {
    // The data was made by our own build step; a failure means a broken build.
    log::error("tarvok_gui_lib", "embedded asset {} does not decompress", asset.path);
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<Bytes> AssetTable::get(std::string_view path) const {
  for (const EmbeddedAsset& a : set_.assets) {
    if (a.path == path) return decompress(a);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, Bytes>> AssetTable::all() const {
  std::vector<std::pair<std::string, Bytes>> out;
  for (const EmbeddedAsset& a : set_.assets) {
    // A file that fails to decompress is left out instead of failing the whole listing.
    if (auto bytes = decompress(a)) out.emplace_back(std::string(a.path), std::move(*bytes));
  }
  return out;
}

// The page name is ignored, so every page gets the same global list.
std::vector<std::string> AssetTable::script_hashes(std::string_view) const {
  return {set_.script_hashes.begin(), set_.script_hashes.end()};
}

}  // namespace tarvok::shell
