#pragma once

#include <memory>
#include <mutex>

#include "fake_service_sign.hpp"

namespace tarvok::test {

// Ways the signing service can answer wrongly, for the failure paths of the client.
struct SigningFaults {
  bool no_signature = false;         // accepted, but no digestSigned
  bool bad_base64 = false;           // digestSigned is not Base64
  bool not_pkcs7 = false;            // Base64 of bytes that are no signature
  bool drop_last_algorithm = false;  // one requested algorithm is not signed
  bool wrong_digest = false;         // the signed digest is not the file's
};

// Signs what a sign request carries, as the service does: one signature per requested algorithm
// with the test PKI's code-signing leaf, the first primary and the others nested in it. In cloud
// mode (the request names a time-stamp server) every signature also gets a time-stamp token.
// Catalogs (blobType "file") are signed whole.
FakeSignActions::SignReply real_signing_reply(SigningFaults faults = {});

}  // namespace tarvok::test
