/*
 * Carries the wizard images and libraries that read_wizard_data reads in stream order; parts the
 * version or options leave out stay empty.
 */
#pragma once

#include <vector>

#include "inno/error.hpp"
#include "inno/fields.hpp"

namespace tarvok::inno {

struct InnoWizardData {
  std::vector<Bytes> wizard_images;
  std::vector<Bytes> small_wizard_images;
  std::vector<std::vector<Bytes>> further_image_lists;
  Bytes decompressor_library;
  Bytes decryption_library;
};

Result<InnoWizardData> read_wizard_data(FieldReader& in, InnoCompression compression,
                                        bool encryption_used);

}  // namespace tarvok::inno
