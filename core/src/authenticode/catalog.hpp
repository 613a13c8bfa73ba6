#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tarvok {

// A catalog file is one SignedData over a certificate trust list and nothing after it: what the
// service signs and what is written back in its place. Its content goes into the signature as it
// stands, so preparation reads it as far as the verifier reads the signed file's content, and
// the verifier reads a signed catalog through this too. Fails for any other file.
Status check_catalog(ByteView file);

}  // namespace tarvok
