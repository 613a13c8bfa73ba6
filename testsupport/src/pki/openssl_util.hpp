#pragma once

#include <stdexcept>
#include <string>

#include <openssl/crypto.h>

#include <openssl/err.h>

#include "base/bytes.hpp"

namespace tarvok::test {

// The test PKI's OpenSSL calls only fail on a bug of the helper itself.
[[noreturn]] inline void openssl_bug(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::logic_error(std::string("test PKI: ") + what + ": " + buf);
}

template <typename T>
Bytes to_der(int (*i2d)(const T*, unsigned char**), const T* value) {
  unsigned char* data = nullptr;
  int n = i2d(value, &data);
  if (n <= 0) openssl_bug("DER encoding");
  Bytes out(data, data + n);
  OPENSSL_free(data);
  return out;
}

}  // namespace tarvok::test
