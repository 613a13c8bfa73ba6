/*
 * Runs a scripted RFC 3161 time-stamp authority on an HttpPeer. Each request goes to answer, which
 * takes the next pushed TsaBehaviour or else the fallback and gives it a serial number. It then
 * builds the reply that the behaviour's kind selects. The factory functions only set kind and
 * fields, and held attaches a Gate that becomes the reply's before_head, so the peer sends nothing
 * until the test releases it.
 */
#include "fake_tsa.hpp"

#include "formats/der.hpp"

namespace tarvok::test {

namespace {

Reply der_reply(Bytes body) {
  Reply reply;
  reply.status = 200;
  reply.headers = {{"Content-Type", "application/timestamp-reply"}};
  reply.body.assign(body.begin(), body.end());
  return reply;
}

// The status goes out as a one-byte DER INTEGER inside a PKIStatusInfo SEQUENCE.
Bytes status_info(std::uint8_t status) {
  return der::encode_der_sequence({der::encode_der_tlv(der::kTagInteger, Bytes{status})});
}

}  // namespace

TsaBehaviour TsaBehaviour::token(std::uint8_t pki_status) {
  TsaBehaviour b;
  b.pki_status = pki_status;
  return b;
}
TsaBehaviour TsaBehaviour::http_error(std::uint16_t status) {
  TsaBehaviour b;
  b.kind = Kind::HttpError;
  b.http_status = status;
  return b;
}
TsaBehaviour TsaBehaviour::refuse(std::uint8_t pki_status) {
  TsaBehaviour b;
  b.kind = Kind::Refuse;
  b.pki_status = pki_status;
  return b;
}
TsaBehaviour TsaBehaviour::garbage() {
  TsaBehaviour b;
  b.kind = Kind::Garbage;
  return b;
}
TsaBehaviour TsaBehaviour::no_token() {
  TsaBehaviour b;
  b.kind = Kind::NoToken;
  return b;
}
TsaBehaviour TsaBehaviour::drop() {
  TsaBehaviour b;
  b.kind = Kind::Drop;
  return b;
}
// The && qualifier makes it work on a temporary, as in TsaBehaviour::drop().held(gate).
TsaBehaviour TsaBehaviour::held(std::shared_ptr<Gate> gate) && {
  hold = std::move(gate);
  return std::move(*this);
}

FakeTsa::FakeTsa(TsaBehaviour fallback, std::uint16_t port)
    : fallback_(std::move(fallback)), peer_(port) {
  // The handler is installed only after peer_ is already listening; a request arriving before this
  // line gets the peer's 500 "no scripted reply".
  peer_.set_handler([this](const RecordedRequest& request) { return answer(request); });
}

void FakeTsa::push(TsaBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(behaviour));
}

void FakeTsa::set_fallback(TsaBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(behaviour);
}

Reply FakeTsa::answer(const RecordedRequest& request) {
  TsaBehaviour b;
  std::uint64_t serial = 0;
  {
    // The script and the serial share one lock, so concurrent requests each consume a distinct
    // behaviour and a distinct serial, starting at 1.
    std::lock_guard lock(mutex_);
    if (script_.empty()) {
      // The fallback is copied, not consumed, so it answers every request once the script is
      // empty.
      b = fallback_;
    } else {
      b = std::move(script_.front());
      script_.pop_front();
    }
    serial = serial_++;
  }

  Reply reply;
  switch (b.kind) {
    case TsaBehaviour::Kind::Token: {
      test::TokenOptions options;
      options.serial = serial;
      Bytes resp = test::make_timestamp_reply(as_bytes(request.body), options);
      // A non-zero status replaces only the status info and keeps the token at child index 1; if
      // the reply does not parse into at least two children, it goes out unchanged with status 0.
      if (b.pki_status != 0) {
        // Same token, other granted status.
        auto parsed = der::parse_der(resp);
        if (parsed && parsed->children.size() >= 2) {
          resp = der::encode_der_sequence(
              {status_info(b.pki_status), der::encode_der_node(parsed->children[1])});
        }
      }
      reply = der_reply(std::move(resp));
      break;
    }
    case TsaBehaviour::Kind::HttpError:
      reply = Reply::text(b.http_status, "time-stamp authority error");
      break;
    case TsaBehaviour::Kind::Refuse:
      reply = der_reply(der::encode_der_sequence({status_info(b.pki_status)}));
      break;
    case TsaBehaviour::Kind::Garbage:
      reply = Reply::text(200, "<html>no time-stamp here</html>");
      break;
    case TsaBehaviour::Kind::NoToken:
      reply = der_reply(der::encode_der_sequence({status_info(0)}));
      break;
    case TsaBehaviour::Kind::Drop:
      reply = Reply::drop();
      break;
  }
  // The hold applies to every kind, Drop included, so a held drop closes the connection only after
  // the release.
  reply.before_head = b.hold;
  return reply;
}

}  // namespace tarvok::test
