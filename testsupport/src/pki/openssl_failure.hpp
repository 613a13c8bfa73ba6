#pragma once

#include <stdexcept>
#include <string>

#include <openssl/err.h>

namespace tarvok::testpki {

// The test PKI's OpenSSL calls only fail on a bug of the helper itself.
[[noreturn]] inline void openssl_bug(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::logic_error(std::string("test PKI: ") + what + ": " + buf);
}

}  // namespace tarvok::testpki
