/*
 * Builds RFC 3161 tokens and replies by running OpenSSL's TS responder in-process. make_request
 * encodes a TimeStampReq from an imprint and the options. respond sets up a TS_RESP_CTX with the
 * signer's certificate, key, digest, policy and intermediates, feeds it the request DER through a
 * memory BIO, and takes genTime and serial from callbacks that read a Clock on its stack.
 * make_timestamp_token_for_imprint chains the two and keeps only a granted token, while
 * make_timestamp_reply returns the whole response whatever its status.
 */
#include "pki/timestamp_token.hpp"

#include "pki/openssl_util.hpp"

#include <ctime>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ts.h>

namespace tarvok::test {
namespace {

// Adapts a plain free function to a unique_ptr deleter, so Owned<T, F> releases its object with F
// when it goes out of scope.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

// These wrappers give each free function the exact void(T*) signature that the Deleter template
// parameter requires.
void bio_free(BIO* p) {
  BIO_free(p);
}
void obj_free(ASN1_OBJECT* p) {
  ASN1_OBJECT_free(p);
}
void int_free(ASN1_INTEGER* p) {
  ASN1_INTEGER_free(p);
}

Bytes make_request(DigestAlgorithm alg, ByteView imprint, const TokenOptions& options) {
  Owned<TS_REQ, TS_REQ_free> req(TS_REQ_new());
  Owned<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free> msg(TS_MSG_IMPRINT_new());
  Owned<X509_ALGOR, X509_ALGOR_free> algor(X509_ALGOR_new());
  // The imprint's AlgorithmIdentifier is filled from the same DigestAlgorithm whose digest the
  // imprint holds.
  X509_ALGOR_set_md(algor.get(), crypto::evp_md(alg));
  // Any setter failing here counts as an OpenSSL bug and goes to openssl_bug; certReq follows
  // options.cert_req.
  if (!TS_REQ_set_version(req.get(), 1) || !TS_MSG_IMPRINT_set_algo(msg.get(), algor.get()) ||
      !TS_MSG_IMPRINT_set_msg(msg.get(), const_cast<unsigned char*>(imprint.data()),
                              static_cast<int>(imprint.size())) ||
      !TS_REQ_set_msg_imprint(req.get(), msg.get()) ||
      !TS_REQ_set_cert_req(req.get(), options.cert_req ? 1 : 0))
    openssl_bug("request");
  // The nonce is added only when the option is set, as an unsigned 64-bit INTEGER; for example,
  // 258 is encoded as 0x0102.
  if (options.nonce) {
    Owned<ASN1_INTEGER, int_free> nonce(ASN1_INTEGER_new());
    ASN1_INTEGER_set_uint64(nonce.get(), *options.nonce);
    if (!TS_REQ_set_nonce(req.get(), nonce.get())) openssl_bug("nonce");
  }
  return to_der(i2d_TS_REQ, req.get());
}

// Values the responder callbacks read through their void* argument: genTime in Unix seconds and
// the serial number.
struct Clock {
  std::int64_t time;
  std::uint64_t serial;
};

// Reports whole seconds with zero microseconds, so the token's genTime is exactly options.time;
// returning 1 tells OpenSSL the call succeeded.
int time_cb(TS_RESP_CTX*, void* data, long* sec, long* usec) {
  *sec = static_cast<long>(static_cast<Clock*>(data)->time);
  *usec = 0;
  return 1;
}

// Builds a new INTEGER from the Clock's serial for the response being made.
ASN1_INTEGER* serial_cb(TS_RESP_CTX*, void* data) {
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  ASN1_INTEGER_set_uint64(serial, static_cast<Clock*>(data)->serial);
  return serial;
}

Owned<TS_RESP, TS_RESP_free> respond(ByteView request_der, const TokenOptions& options) {
  const Identity& tsa = options.tsa ? *options.tsa : TestPki::shared().tsa();
  Owned<TS_RESP_CTX, TS_RESP_CTX_free> ctx(TS_RESP_CTX_new());
  // With the last argument 1, OBJ_txt2obj accepts only dotted numeric text, so a short name such
  // as "sha256" fails here.
  Owned<ASN1_OBJECT, obj_free> policy(OBJ_txt2obj(options.policy.c_str(), 1));
  if (!policy) openssl_bug("policy OID");
  // With no time given, the current wall-clock second is stamped.
  Clock clock{options.time ? *options.time : static_cast<std::int64_t>(std::time(nullptr)),
              options.serial};
  if (!TS_RESP_CTX_set_signer_cert(ctx.get(), tsa.cert) ||
      !TS_RESP_CTX_set_signer_key(ctx.get(), tsa.key) ||
      !TS_RESP_CTX_set_signer_digest(ctx.get(), crypto::evp_md(options.signer_digest)) ||
      !TS_RESP_CTX_set_def_policy(ctx.get(), policy.get()))
    openssl_bug("responder set-up");
  // The intermediates between the signer and the root; the signer itself goes in on its own.
  STACK_OF(X509)* chain = sk_X509_new_null();
  // chain() lists the issuers nearest first and includes the root, whose issuer is null; skipping
  // it leaves only the intermediates, for example just the intermediate for the shared tsa leaf.
  for (const Identity* above : tsa.chain()) {
    if (above->issuer != nullptr) sk_X509_push(chain, above->cert);
  }
  // sk_X509_free releases only the stack; the certificates stay owned by their Identity objects.
  const int chained = TS_RESP_CTX_set_certs(ctx.get(), chain);
  sk_X509_free(chain);
  if (!chained) openssl_bug("responder chain");
  // Every supported hash is accepted for the imprint, so a request with any of them is granted.
  for (DigestAlgorithm alg : kAllDigestAlgorithms)
    TS_RESP_CTX_add_md(ctx.get(), crypto::evp_md(alg));
  // Both callbacks hold &clock, which stays alive until this function returns, after
  // TS_RESP_create_response has run.
  TS_RESP_CTX_set_time_cb(ctx.get(), time_cb, &clock);
  TS_RESP_CTX_set_serial_cb(ctx.get(), serial_cb, &clock);

  Owned<BIO, bio_free> in(
      BIO_new_mem_buf(request_der.data(), static_cast<int>(request_der.size())));
  // A request that cannot be read still gets a response carrying a rejection status; a null here
  // means an internal failure.
  Owned<TS_RESP, TS_RESP_free> resp(TS_RESP_create_response(ctx.get(), in.get()));
  if (!resp) openssl_bug("response");
  return resp;
}

}  // namespace

// Status 0 is "granted"; any other status, or a response without TSTInfo, throws, so callers
// always get a usable token.
Bytes make_timestamp_token_for_imprint(DigestAlgorithm alg, ByteView imprint,
                                       const TokenOptions& options) {
  Bytes request = make_request(alg, imprint, options);
  auto resp = respond(request, options);
  TS_STATUS_INFO* status = TS_RESP_get_status_info(resp.get());
  if (ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(status)) != 0 ||
      !TS_RESP_get_tst_info(resp.get()))
    throw std::logic_error("test PKI: the time-stamp responder refused the request");
  return to_der(i2d_PKCS7, TS_RESP_get_token(resp.get()));
}

Bytes make_timestamp_token(ByteView message, const TokenOptions& options) {
  // The imprint is the message's digest under imprint_algorithm, and the request is labelled with
  // that same algorithm.
  Bytes imprint = crypto::digest(options.imprint_algorithm, message);
  return make_timestamp_token_for_imprint(options.imprint_algorithm, imprint, options);
}

// The response is not checked, so a rejected request comes back as its rejection reply.
Bytes make_timestamp_reply(ByteView request_der, const TokenOptions& options) {
  auto resp = respond(request_der, options);
  return to_der(i2d_TS_RESP, resp.get());
}

}  // namespace tarvok::test
