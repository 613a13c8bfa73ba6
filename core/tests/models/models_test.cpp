/*
 * Tests the certificate model. read_certs turns the service's certificate list text into Cert
 * values, normalize_cert_notices cleans each certificate's notices, and cert_json writes the
 * front-end form without absent fields, PEMs or the credential. Read errors name the failing
 * element index and field. read_and_write runs read, normalise and write in that order.
 * read_sign_result_bundle is checked separately for its object form and its six-value array form.
 */
#include "service/models.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace tarvok {
namespace {

// The certificate list as the front end would get it, or the read error.
std::string read_and_write(const std::string& text) {
  auto certs = read_certs(text);
  if (!certs) return "error: " + certs.error().text();
  auto out = nlohmann::ordered_json::array();
  for (auto& cert : *certs) {
    // Normalisation happens before cert_json, so the written notices are the cleaned and ordered
    // ones.
    normalize_cert_notices(cert);
    out.push_back(cert_json(cert));
  }
  return out.dump();
}

// Unknown fields are ignored even when repeated or nested, a null fullName is written as absent,
// and an array element fills id, fullName and brand by position. The id must be an in-range
// integer literal, typed fields reject other JSON kinds, an array certificate takes at most 13
// values, and text after the list fails the read.
TEST(Cert, ReadingRules) {
  struct Case {
    std::string text;
    std::string expected;  // written form, or "error: " and a piece of the error text
  };
  // The last case expects only the "error: " prefix, so any message about the trailing text
  // passes.
  const std::vector<Case> cases = {
      {R"([{"id":1}])", R"([{"id":1}])"},
      {R"( [ ] )", R"([])"},
      {R"([{"id":-2147483648,"fullName":null,"brand":"B","extra":{"deep":[1,2]},"x":1,"x":2}])",
       R"([{"id":-2147483648,"brand":"B"}])"},
      {R"([[5,"Name","Brand"]])", R"([{"id":5,"fullName":"Name","brand":"Brand"}])"},
      {R"([{"id":"1"}])", "error: [0]: id: expected a 32-bit signed integer, found a string"},
      {R"([{"id":2147483648}])", "error: [0]: id: expected a 32-bit signed integer"},
      {R"([{"id":1.0}])", "error: [0]: id: expected a 32-bit signed integer"},
      {R"([{"id":1,"id":2}])", "error: [0]: duplicate key \"id\""},
      {R"([{"fullName":"x"}])", "error: [0]: missing key \"id\""},
      {R"([{"id":null}])", "error: [0]: id: expected a 32-bit signed integer, found null"},
      {R"([[]])", "error: [0]: missing key \"id\""},
      {R"([[1,null,null,null,null,null,null,null,null,null,null,null,null,null]])",
       "error: [0]: expected at most 13 values, found 14"},
      {R"([{"id":1,"status":true}])", "error: [0]: status: expected a string, found a boolean"},
      {R"([{"id":1},{"id":2,"notAfter":3}])", "error: [1]: notAfter: expected a string"},
      {R"({"id":1})", "error: expected an array, found an object"},
      {R"([{"id":1}] [])", "error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = read_and_write(c.text);
    // Error cases compare by prefix, so an expected text may stop before the part of the message
    // that describes the value found.
    if (c.expected.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.text << "\n gave " << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// The PEMs and the credential stay on the Cert, but cert_json leaves them out. The credential
// keeps its JSON exactly as given, and a null credential reads as absent.
TEST(Cert, KeepsPemsAndCredentialButNeverWritesThem) {
  auto certs = read_certs(
      R"([{"id":3,"leafPem":"L","chainPem":"C","credential":{"k":[1,"two"]},"thumbprint":"T",)"
      R"("loginEmail":"e@x","status":"ok","notBefore":"a","notAfter":"b","allowFormats":"win"}])");
  ASSERT_TRUE(certs) << certs.error().text();
  const Cert& cert = certs->at(0);
  EXPECT_EQ(cert.leaf_pem, "L");
  EXPECT_EQ(cert.chain_pem, "C");
  ASSERT_TRUE(cert.credential);
  EXPECT_EQ(cert.credential->dump(), R"({"k":[1,"two"]})");
  EXPECT_EQ(cert_json(cert).dump(),
            R"({"id":3,"thumbprint":"T","loginEmail":"e@x","status":"ok","notBefore":"a",)"
            R"("notAfter":"b","allowFormats":["win"]})");

  auto no_credential = read_certs(R"([{"id":3,"credential":null}])");
  ASSERT_TRUE(no_credential);
  EXPECT_FALSE(no_credential->at(0).credential);
}

// allowFormats takes a string or an array of strings. Each string is split on semicolons and
// commas; the pieces are trimmed and lowercased, empty pieces dropped, and repeats removed,
// keeping the first. Non-string array entries are skipped. Any other JSON kind, or no pieces left,
// leaves the field absent without failing the read. Lowercasing is ASCII only, so ÄBC becomes Äbc.
TEST(Cert, AllowedFormats) {
  struct Case {
    std::string value;
    std::string expected;  // the written allowFormats, or "absent"
  };
  const std::vector<Case> cases = {
      {R"("Win; pkg,win ,,DMG")", R"(["win","pkg","dmg"])"},
      {R"(["win;pkg", 3, "PKG"])", R"(["win","pkg"])"},
      {R"(["a", ["b"], {"c":1}, null, " A ;b"])", R"(["a","b"])"},
      {R"("ÄBC")", R"(["Äbc"])"},
      {R"("")", "absent"},
      {R"(" ;, ,; ")", "absent"},
      {R"([])", "absent"},
      {R"([1, true])", "absent"},
      {R"(true)", "absent"},
      {R"(5)", "absent"},
      {R"({"win":true})", "absent"},
      {R"(null)", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto certs = read_certs(R"([{"id":1,"allowFormats":)" + c.value + "}]");
    EXPECT_TRUE(certs) << c.value << ": " << certs.error().text();
    if (!certs) continue;
    const auto json = cert_json(certs->at(0));
    const std::string got = json.contains("allowFormats") ? json["allowFormats"].dump() : "absent";
    EXPECT_EQ(got, c.expected);
  }
}

// A notice is an array of objects or of positional arrays (title, content, level, probability), or
// a string that holds such an array after trimming. A string that does not give a valid notice
// array is dropped with one warning, and the rest of the certificate is kept. Any other bad notice
// fails the whole read with the untagged-enum message. Examples are a fractional probability, a
// repeated key, a non-notice element, a number, a boolean or a bare object. null and an empty
// array give no notice.
TEST(CertNotice, RawFormsAndTheOneToleratedFault) {
  const std::string kNoVariant = "data did not match any variant of untagged enum RawNotices";
  struct Case {
    std::string value;
    std::string expected;  // written notice, "absent", or "error: …"
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {R"([{"title":"t"}])", R"([{"title":"t","level":"info","probability":100}])", 0},
      {R"("  [{\"title\":\"t\"}]\n ")", R"([{"title":"t","level":"info","probability":100}])", 0},
      {R"([["t","c","danger",5]])",
       R"([{"title":"t","content":"c","level":"danger","probability":5}])", 0},
      {R"("[[\"t\",\"c\"]]")", R"([{"title":"t","content":"c","level":"info","probability":100}])",
       0},
      {R"("not an array")", "absent", 1},
      {R"("")", "absent", 1},
      {R"("{\"title\":\"t\"}")", "absent", 1},
      {R"("[{\"probability\":12.5,\"title\":\"t\"}]")", "absent", 1},
      {R"(null)", "absent", 0},
      {R"([])", "absent", 0},
      {R"([{"probability":12.5,"title":"t"}])", "error: " + kNoVariant, 0},
      {R"([{"title":"t"},5])", "error: " + kNoVariant, 0},
      {R"([{"title":"t","title":"u"}])", "error: " + kNoVariant, 0},
      {R"(3)", "error: " + kNoVariant, 0},
      {R"(true)", "error: " + kNoVariant, 0},
      {R"({"title":"t"})", "error: " + kNoVariant, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    log::ScopedCapture capture;
    auto certs = read_certs(R"([{"id":1,"brand":"b","notice":)" + c.value + "}]");
    // count counts Warn records carrying this text. Only the cases with a bad notice string expect
    // one.
    EXPECT_EQ(capture.count(log::Level::Warn, "证书 notice 字段是字符串但无法解析为数组，已忽略："),
              c.warnings);
    if (c.expected.starts_with("error: ")) {
      EXPECT_FALSE(certs);
      if (certs) continue;
      EXPECT_EQ("error: " + certs.error().text(), "error: [0]: notice: " + kNoVariant);
      continue;
    }
    EXPECT_TRUE(certs) << c.value << ": " << certs.error().text();
    if (!certs) continue;
    Cert& cert = certs->at(0);
    EXPECT_EQ(cert.brand, "b") << "the rest of the certificate stays";
    normalize_cert_notices(cert);
    const auto json = cert_json(cert);
    EXPECT_EQ(json.contains("notice") ? json["notice"].dump() : "absent", c.expected);
  }
}

TEST(CertNotice, Normalisation) {
  struct Case {
    std::string notices;
    std::string expected;  // written notice list, or "absent"
  };
  const std::vector<Case> cases = {
      {R"([{"title":"   ","content":""}])", "absent"},
      {R"([{"level":"danger","probability":3}])", "absent"},
      {R"([{"content":"x"}])", R"([{"content":"x","level":"info","probability":100}])"},
      {R"([{"title":" \u3000标题\u3000 ","content":"\t正文\n"}])",
       R"([{"title":"标题","content":"正文","level":"info","probability":100}])"},
      {R"([{"title":"a","level":" Warning "},{"title":"b","level":"DANGER"},)"
       R"({"title":"c","level":"error"},{"title":"d","level":""}])",
       R"([{"title":"b","level":"danger","probability":100},)"
       R"({"title":"a","level":"warning","probability":100},)"
       R"({"title":"c","level":"info","probability":100},)"
       R"({"title":"d","level":"info","probability":100}])"},
      {R"([{"title":"a","probability":-5},{"title":"b","probability":150},)"
       R"({"title":"c","probability":37},{"title":"d","probability":0}])",
       R"([{"title":"a","level":"info","probability":0},)"
       R"({"title":"b","level":"info","probability":100},)"
       R"({"title":"c","level":"info","probability":37},)"
       R"({"title":"d","level":"info","probability":0}])"},
      {R"([{"title":"1","level":"info"},{"title":"2","level":"danger"},)"
       R"({"title":"3","level":"warning"},{"title":"4","level":"danger"}])",
       R"([{"title":"2","level":"danger","probability":100},)"
       R"({"title":"4","level":"danger","probability":100},)"
       R"({"title":"3","level":"warning","probability":100},)"
       R"({"title":"1","level":"info","probability":100}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notices);
    auto certs = read_certs(R"([{"id":1,"notice":)" + c.notices + "}]");
    EXPECT_TRUE(certs) << c.notices << ": " << certs.error().text();
    if (!certs) continue;
    normalize_cert_notices(certs->at(0));
    const auto json = cert_json(certs->at(0));
    EXPECT_EQ(json.contains("notice") ? json["notice"].dump() : "absent", c.expected);
  }
}

// A sign result reads from an object or from an array of exactly six values. Per the last case,
// the order is result, string_message, digest_signed, rule_id, record_id, not_upload_reason.
// result is required and must be an integer, and the other fields accept null. A wrong kind, such
// as a fractional or quoted recordId or a numeric digestSigned, fails the read. Repeated keys and
// arrays of one, five or seven values also fail.
TEST(SignResultBundle, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"result":0,"digestSigned":"AA==","recordId":12,"extra":[1]})", true},
      {R"({"result":4,"stringMessage":null,"ruleId":null})", true},
      {R"([0,"m","AA==",1,2,"r"])", true},
      {R"([0,null,null,null,null,null])", true},
      {R"({})", false},
      {R"({"result":null})", false},
      {R"({"result":"0"})", false},
      {R"({"result":0,"recordId":1.5})", false},
      {R"({"result":0,"recordId":"5"})", false},
      {R"({"result":0,"digestSigned":5})", false},
      {R"({"result":0,"result":0})", false},
      {R"([0])", false},
      {R"([0,null,null,null,null])", false},
      {R"([0,null,null,null,null,null,null])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_sign_result_bundle(c.text).has_value(), c.ok);
  }
  auto full = read_sign_result_bundle(R"([1,"m","AA==",3,-4,"r"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->result, 1);
  EXPECT_EQ(full->string_message, "m");
  EXPECT_EQ(full->digest_signed, "AA==");
  EXPECT_EQ(full->rule_id, 3);
  EXPECT_EQ(full->record_id, -4);
  EXPECT_EQ(full->not_upload_reason, "r");
}

}  // namespace
}  // namespace tarvok
