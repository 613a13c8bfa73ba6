/*
 * Fits an LZMA decoder's dictionary into the listing's memory, and words a data error that a cut
 * dictionary may explain. `hold_lzma_dictionary` first caps the dictionary at the declared size
 * and the read limit. With an account, it asks liblzma what the decoder would use and shrinks the
 * dictionary into the decoder's share. It then charges the final usage into the caller's hold.
 */
#include "listing/decoder_memory.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tarvok::listing {

std::string LzmaDictionary::past_text() const {
  return fmt::format(
      "corrupt LZMA data, or data that refers back past the {} bytes of dictionary that the "
      "listing's memory allows (the stream declares {} bytes)",
      size, declared);
}

ListingBound LzmaDictionary::bound() const {
  return {fmt::format("列表的内存上限所允许的 {} 字节 LZMA 解压字典（数据流声明 {} 字节）", size,
                      declared)};
}

Result<LzmaDictionary> hold_lzma_dictionary(lzma_options_lzma& options, std::uint64_t declared,
                                            std::uint64_t limit, const DecoderCharge& charge,
                                            AccountHold& hold) {
  // The decoder allocates the whole dictionary up front; it never needs more than the output.
  options.dict_size = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(std::min(declared, limit), LZMA_DICT_SIZE_MIN, UINT32_MAX));
  LzmaDictionary dictionary{.declared = declared, .size = options.dict_size};
  // Without an account nothing is charged and the dictionary is never cut by memory.
  if (!charge.account) return dictionary;
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  const std::uint64_t usage = lzma_raw_decoder_memusage(filters);
  if (usage == UINT64_MAX) return fail("invalid lc or lp or pb");
  // The dictionary takes what the decoder's share leaves after its fixed state.
  const std::uint64_t state = usage - options.dict_size;
  const std::uint64_t share = std::min(charge.share, charge.account->memory_left());
  // The share must cover the fixed state, the smallest dictionary and a 64-byte margin, or the
  // decoder cannot start.
  if (share < state + LZMA_DICT_SIZE_MIN + 64) {
    return fail(
        Error(fmt::format(
                  "the listing's memory has no room left for an LZMA dictionary ({} bytes left)",
                  charge.account->memory_left()))
            .with(memory_bound(charge.account->memory_limit())));
  }
  if (usage > share) {
    // Below the share by the decoder's own rounding of the dictionary.
    options.dict_size = static_cast<std::uint32_t>((share - state - 64) & ~std::uint64_t{15});
    dictionary.size = options.dict_size;
    dictionary.cut_by_memory = true;
  }
  hold = AccountHold(*charge.account);
  // The usage is asked again so that the charge matches the dictionary after any cut.
  if (!hold.grow_to(lzma_raw_decoder_memusage(filters))) {
    return fail(Error("the LZMA decoder's state did not fit")
                    .with(memory_bound(charge.account->memory_limit())));
  }
  return dictionary;
}

}  // namespace tarvok::listing
