/*
 * Pins down the exact JSON written for a sign request bundle: member order, null for unset hash
 * members, left-out optional members, escaping, and failure on text that is not UTF-8.
 */
#include "service/sign_request_bundle.hpp"

#include <gtest/gtest.h>

namespace tarvok {
namespace {

// The values reach edge cases: a negative id, quotes in the file name, a size beyond 32 bits and
// an empty password.
SignRequestBundle sample() {
  SignRequestBundle b;
  b.user_id = -2;
  b.cert_id = 17;
  b.file_name = "setup \"x\".exe";
  b.file_size = 5'000'000'000ULL;
  b.file_format = "exe";
  b.scode = "s1";
  b.scode_v2 = "s2";
  b.scode_v3 = "s3";
  b.sha256 = "AAEC";
  b.method = "GUI";
  b.password = "";
  b.client_version = "v2.4.0";
  b.environment = "ann on box Windows";
  b.blob_type = "pkcs7";
  return b;
}

TEST(SignRequestBundle, MemberOrderNullsAndOmissions) {
  SignRequestBundle b = sample();
  auto minimal = write_sign_request_bundle(b);
  ASSERT_TRUE(minimal);
  // The empty password is written as "", the unset hashes as null, and the unset check code,
  // platform, preference and timestamp are not written.
  EXPECT_EQ(*minimal,
            R"({"userId":-2,"certId":17,"fileName":"setup \"x\".exe","fileSize":5000000000,)"
            R"("fileFormat":"exe","scode":"s1","scodeV2":"s2","scodeV3":"s3","sha1":null,)"
            R"("sha256":"AAEC","sha384":null,"sha512":null,"method":"GUI","password":"",)"
            R"("clientVersion":"v2.4.0","environment":"ann on box Windows","blobType":"pkcs7"})");

  b.check_code = "GAYTEMZUGU3DOOBZGAYTEMZUGU3DOOBZ";
  b.platform = "Windows GUI";
  b.preference = "sha1_256 · TS_no";
  b.timestamp = "auto";
  b.blob_type = "file";
  auto full = write_sign_request_bundle(b);
  ASSERT_TRUE(full);
  // Once set, those four sit between environment and blobType, and the non-ASCII dot is written as
  // it is.
  EXPECT_NE(full->find(R"("environment":"ann on box Windows","checkCode":"GAYTEMZUGU3DOOBZGAYT)"
                       R"(EMZUGU3DOOBZ","platform":"Windows GUI","preference":"sha1_256 · TS_no",)"
                       R"("timestamp":"auto","blobType":"file"})"),
            std::string::npos)
      << *full;
}

TEST(SignRequestBundle, TextThatIsNotUtf8FailsTheWrite) {
  SignRequestBundle b = sample();
  b.file_name = "bad\xff.exe";
  auto written = write_sign_request_bundle(b);
  ASSERT_FALSE(written);
  // The first entry of the error chain names the failing step.
  EXPECT_EQ(written.error().chain().front(), "write sign request");
}

}  // namespace
}  // namespace tarvok
