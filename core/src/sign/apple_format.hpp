#pragma once

#include "base/error.hpp"

namespace tarvok::sign {

enum class AppleFormat { None, Pkg, Dmg };

// Tells Apple installer packages ("xar!" at the start) and disk images ("koly" 512 bytes before
// the end) apart from everything else, which this client may sign. Reads the open file `fd`.
Result<AppleFormat> detect_apple_format(int fd);

}  // namespace tarvok::sign
