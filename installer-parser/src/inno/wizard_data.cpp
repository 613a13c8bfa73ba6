#include "inno/wizard_data.hpp"

#include <algorithm>

namespace tarvok::inno {
namespace {

// The wizard data is kept for the whole reading: the reader holds each image and library.
Result<Bytes> kept_bytes(FieldReader& in) {
  TRY_ASSIGN(Bytes bytes, in.counted_bytes());
  TRY(in.hold(bytes.capacity()));
  return bytes;
}

Result<std::vector<Bytes>> read_image_list(FieldReader& in) {
  std::vector<Bytes> images;
  if (in.version().from(5, 6)) {
    TRY_ASSIGN(const std::int32_t count, in.i32());
    // The count is not trusted for a reservation; the list grows as images are read, each growth
    // held first.
    for (std::int32_t i = 0; i < count; ++i) {
      TRY_ASSIGN(Bytes image, kept_bytes(in));
      if (images.size() == images.capacity()) {
        const std::size_t slots = std::max<std::size_t>(4, 2 * images.capacity());
        TRY(in.hold(slots * sizeof(Bytes)));
        images.reserve(slots);
      }
      images.push_back(std::move(image));
    }
    return images;
  }
  TRY_ASSIGN(Bytes image, kept_bytes(in));
  if (!image.empty()) images.push_back(std::move(image));
  return images;
}

}  // namespace

Result<InnoWizardData> read_wizard_data(FieldReader& in, InnoCompression compression,
                                        bool encryption_used) {
  const InnoVersion& v = in.version();
  InnoWizardData d;
  TRY_ASSIGN(d.wizard_images, read_image_list(in));
  if (v.from(2, 0) || v.isx()) {
    TRY_ASSIGN(d.small_wizard_images, read_image_list(in));
  }
  const int further = (v.from(6, 7) ? 2 : 0) + (v.from(6, 6) ? 2 : 0);
  for (int i = 0; i < further; ++i) {
    TRY_ASSIGN(auto list, read_image_list(in));
    d.further_image_lists.push_back(std::move(list));
  }
  const bool decompressor = compression == InnoCompression::BZip2 ||
                            (compression == InnoCompression::Zlib && v.from(4, 2, 6)) ||
                            (compression == InnoCompression::LZMA1 && v.is(4, 1, 5));
  if (decompressor) {
    TRY_ASSIGN(d.decompressor_library, kept_bytes(in));
  }
  // From 6.4 the decryption code is built into the setup program: no library follows even when
  // the option is set.
  if (encryption_used && v.before(6, 4)) {
    TRY_ASSIGN(d.decryption_library, kept_bytes(in));
  }
  return d;
}

}  // namespace tarvok::inno
