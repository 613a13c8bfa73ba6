/*
 * Decodes one packed 7z folder, used for an encoded header, into exactly `size` bytes. It accepts
 * a single copy, LZMA or LZMA2 coder, and refuses encrypted folders and coder chains. The LZMA
 * paths run liblzma's raw decoder, charge its memory to the reading's MemoryLeft, and give that
 * memory back on every return. The output buffer grows toward the declared size in fixed steps,
 * and the result is accepted only if it reaches exactly that size.
 */
#include "inner/sevenzip_decode.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <lzma.h>

#include "listing/account.hpp"

namespace tarvok::inner {
namespace {

// Coder ids are compared byte for byte with SevenZipCoder::id.
const Bytes kCopy = {0x00};
const Bytes kLzma = {0x03, 0x01, 0x01};
const Bytes kLzma2 = {0x21};
const Bytes kAes = {0x06, 0xF1, 0x07, 0x01};
constexpr std::size_t kGrowth = 1u << 20;
constexpr std::uint32_t kMinDictionary = 4096;

// Hex text of a coder id, e.g. {0x03, 0x01, 0x01} becomes "030101"; an empty id gets a
// placeholder.
std::string coder_name(const Bytes& id) {
  std::string out;
  for (std::uint8_t b : id) out += fmt::format("{:02X}", b);
  return out.empty() ? "（空）" : out;
}

Result<Bytes> run_lzma(lzma_vli filter_id, ByteView properties, ByteView packed, std::uint64_t size,
                       MemoryLeft& memory) {
  // The chain ends with LZMA_VLI_UNKNOWN. lzma_properties_decode allocates the options that
  // std::free releases below.
  lzma_filter filters[2] = {{filter_id, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_properties_decode(&filters[0], nullptr, properties.data(), properties.size()) !=
      LZMA_OK) {
    return fail("7z 头部：LZMA 属性无效");
  }
  // The dictionary is allocated at once: never larger than what is to be decoded, and held in
  // the reading's memory beside the output.
  auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
  const std::uint64_t wanted = std::max<std::uint64_t>(size, kMinDictionary);
  // For example, a declared 16 MiB dictionary for a 1000-byte output is lowered to 4096 bytes.
  if (options->dict_size > wanted) options->dict_size = static_cast<std::uint32_t>(wanted);
  const std::uint64_t usage = lzma_raw_decoder_memusage(filters);
  // UINT64_MAX is liblzma's report that the usage cannot be computed; either failure frees the
  // options before returning.
  if (usage == UINT64_MAX || !memory.take(usage)) {
    std::free(filters[0].options);
    return fail(Error(fmt::format("7z 头部：LZMA 解码器需要 {} 字节，超过列表内存剩余的 {} 字节",
                                  usage, memory.left()))
                    .with(listing::ListingBound{"列表的内存上限"}));
  }
  lzma_stream stream = LZMA_STREAM_INIT;
  const lzma_ret init = lzma_raw_decoder(&stream, filters);
  // Freed once initialization has run, whether or not it succeeded.
  std::free(filters[0].options);
  // Returns `usage` to the budget on every exit from here on, the init failure included.
  struct Give {
    MemoryLeft& memory;
    std::uint64_t bytes;
    ~Give() { memory.give(bytes); }
  } give{memory, usage};
  if (init != LZMA_OK) return fail("7z 头部：不支持的 LZMA 设置");

  // The caller took the declared size from the listing's memory before asking.
  Bytes out;
  out.reserve(static_cast<std::size_t>(size));
  stream.next_in = packed.data();
  stream.avail_in = packed.size();
  lzma_ret ret = LZMA_OK;
  std::size_t produced = 0;
  // The output grows as it is produced.
  while (produced < size) {
    // Growth is at most 1 MiB per pass: for a 2.5 MiB size the buffer goes to 1, 2, then 2.5 MiB.
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, produced + kGrowth)));
    stream.next_out = out.data() + produced;
    stream.avail_out = out.size() - produced;
    const std::size_t before = produced;
    ret = lzma_code(&stream, LZMA_RUN);
    produced = out.size() - stream.avail_out;
    if (ret != LZMA_OK) break;
    // With no output gained and no input left, the loop stops instead of spinning forever.
    if (produced == before && stream.avail_in == 0) break;
  }
  lzma_end(&stream);
  // LZMA_BUF_ERROR is tolerated because the decisive test is the size check that follows.
  if (ret != LZMA_OK && ret != LZMA_STREAM_END && ret != LZMA_BUF_ERROR) {
    return fail(fmt::format("7z 头部：LZMA 数据错误（{}）", static_cast<int>(ret)));
  }
  if (produced != size) {
    return fail(fmt::format("7z 头部：编码头部在 {} / {} 字节处结束", produced, size));
  }
  return out;
}

}  // namespace

Result<Bytes> decode_7z_folder(const std::vector<SevenZipCoder>& coders, ByteView packed,
                               std::uint64_t size, MemoryLeft& memory) {
  // Checked before the coder count, so a chain that includes AES is reported as encrypted.
  if (std::any_of(coders.begin(), coders.end(), [](const auto& c) { return c.id == kAes; })) {
    return fail("7z 头部：头部已加密，未提供密码");
  }
  if (coders.size() != 1) {
    return fail(fmt::format("7z 头部：不支持 {} 个编码器串联的压缩方法", coders.size()));
  }
  const SevenZipCoder& coder = coders.front();
  if (coder.id == kCopy) {
    // Bytes past `size` in a stored folder are ignored.
    if (packed.size() < size) return fail("7z 头部：存储的头部被截断");
    return Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size));
  }
  if (coder.id == kLzma) return run_lzma(LZMA_FILTER_LZMA1, coder.properties, packed, size, memory);
  if (coder.id == kLzma2)
    return run_lzma(LZMA_FILTER_LZMA2, coder.properties, packed, size, memory);
  return fail(fmt::format("7z 头部：不支持的压缩方法 {}", coder_name(coder.id)));
}

}  // namespace tarvok::inner
