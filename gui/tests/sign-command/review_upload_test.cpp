/*
 * Tests the review upload: the file kind read from a file's head and trailer, the fingerprints
 * each kind gives, the file link taken from the service's reply, and the upload_review command end
 * to end through a SignCommandRig. That covers the account gate, argument checks, the multipart
 * form it sends and the wording of failures. The last test streams a sparse 1 GiB file to a local
 * socket peer that counts body bytes without keeping them, and compares the process's peak
 * resident memory before and after the upload.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/review_upload.hpp"
#include "multipart.hpp"
#include "pe_fixture.hpp"
#include "sign_command_rig.hpp"

namespace tarvok::app {
namespace {

using test::Json;
using test::kKeyA;
using test::SignCommandRig;

// Loads a fixture from the "files/" folder under TARVOK_FIXTURES_DIR.
Bytes fixture_bytes(const std::string& name) {
  return test::fixture_file("files/" + name, TARVOK_FIXTURES_DIR);
}

// Pads with zero bytes up to size and never truncates: ("koly", 512) gives the four letters
// followed by 508 zeros, so a trailer check at 512 bytes from the end lands on them.
Bytes text_bytes(std::string_view text, std::size_t size = 0) {
  Bytes b(text.begin(), text.end());
  if (b.size() < size) b.resize(size, 0);
  return b;
}

// Returns the kind, or the error text when detection fails, so one table of expected strings
// covers both outcomes.
std::string kind_of(const Bytes& bytes) {
  PeImage image(bytes);
  auto kind = review_file_kind(image);
  return kind ? *kind : kind.error().text();
}

TEST(ReviewUpload, KindsFromHeadAndTrailer) {
  // A PE signature further in than the first 64 KiB is still found.
  Bytes far_pe = text_bytes("MZ", 70'000);
  // Offset 60 of an MZ header holds the offset of the PE signature; 65,600 lies past the first
  // 65,536 bytes.
  test::put_u32(far_pe, 60, 65'600);
  std::copy_n("PE\0\0", 4, far_pe.begin() + 65'600);
  Bytes dmg = text_bytes("", 600);
  // In this 600-byte buffer the trailer magic sits at offset 88, exactly 512 bytes from the end.
  std::copy_n("koly", 4, dmg.end() - 512);

  // "xar" is one byte short of the pkg magic, and "xar!" followed by "MZ" still reads as pkg, so
  // the pkg head is matched before any PE check.
  const std::pair<Bytes, const char*> cases[] = {
      {text_bytes("xar"), "unknown"},
      {text_bytes("xar!"), "pkg"},
      {text_bytes("xar!MZ and then anything"), "pkg"},
      {text_bytes("koly", 511), "unknown"},
      {text_bytes("koly", 512), "dmg"},
      {dmg, "dmg"},
      {far_pe, "exe"},
      {text_bytes("plain text, nothing else"), "unknown"},
      {fixture_bytes("pe32.exe"), "exe"},
      {fixture_bytes("lib64.dll"), "dll"},
      {fixture_bytes("streams.msi"), "msi"},
      {fixture_bytes("plain.cab"), "cab"},
      {fixture_bytes("catalog.cat"), "cat"},
  };
  for (const auto& [bytes, kind] : cases) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(kind_of(bytes), kind);
  }
}

TEST(ReviewUpload, FingerprintsReadThroughTheFile) {
  std::ifstream in(std::string(TARVOK_FIXTURES_DIR) + "/files/expected.json");
  const auto expected = nlohmann::json::parse(in);
  for (const char* name : {"pe32.exe", "pe64.exe", "lib64.dll", "bare64.exe"}) {
    SCOPED_TRACE(name);
    const Bytes bytes = fixture_bytes(name);
    PeImage image(bytes);
    const ReviewFingerprints codes = review_fingerprints("exe", image);
    // The expected values come from expected.json: scode must match its imphash and scode_v3 its
    // icon code.
    EXPECT_EQ(codes.scode, expected[name]["imphash"].get<std::string>());
    EXPECT_EQ(codes.scode_v3, expected[name]["icon_code"].get<std::string>());
    // scode_v2 is "null" exactly when scode is, so the two fall back together.
    EXPECT_EQ(codes.scode_v2 == "null", codes.scode == "null");
  }
  const Bytes pe32 = fixture_bytes("pe32.exe");
  PeImage pe(pe32);
  // scode_v2 carries import names, such as the DLL name with a trailing dot.
  EXPECT_NE(review_fingerprints("exe", pe).scode_v2.find("KERNEL32."), std::string::npos);

  const std::pair<std::string, ReviewFingerprints> fixed[] = {
      {"msi", {"msi", "msi", ""}}, {"cab", {"cab", "cab", ""}}, {"cat", {"cat", "cat", ""}},
      {"pkg", {"pkg", "pkg", ""}}, {"dmg", {"dmg", "dmg", ""}},
  };
  for (const auto& [kind, codes] : fixed) {
    // Non-PE kinds get fixed codes named after the kind; passing the PE image shows the content
    // plays no part.
    EXPECT_EQ(review_fingerprints(kind, pe), codes) << kind;  // the content is not looked at
  }
  const Bytes text = text_bytes("just some text that is no image at all");
  PeImage plain(text);
  EXPECT_EQ(review_fingerprints("unknown", plain), (ReviewFingerprints{"", "", ""}));
}

TEST(ReviewUpload, FileLinkFromTheReply) {
  // A JSON array yields its first string, and a quoted string or one doubled in quotes is
  // unwrapped. An empty array, an array with a non-string element or text after the array comes
  // back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {R"(["https://files/a", "https://files/b"])", "https://files/a"},
      {" \n[\"https://files/a\"]\n", "https://files/a"},
      {R"(  "https://files/c"  )", "https://files/c"},
      {R"(""https://files/d"")", "https://files/d"},
      {"https://files/e", "https://files/e"},
      {"[]", "[]"},
      {R"(["a", 1])", R"(["a", 1])"},
      {R"(["a"] trailing)", R"(["a"] trailing)"},
  };
  for (const auto& [reply, link] : cases) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(file_link_from_reply(reply), link);
  }
}

TEST(ReviewUpload, CommandUploadsTheFileForReview) {
  SignCommandRig rig;
  const std::string exe = rig.fixture("pe32.exe", "my tool.exe");
  // Without an account the file is not even looked at: a missing one gives the same answer.
  EXPECT_EQ(SignCommandRig::outcome(rig.call("upload_review", {{"filePath", exe}})), "账户未就绪");
  // Argument types are still checked without an account: the integer filePath fails with the args
  // error, not the account message.
  EXPECT_EQ(SignCommandRig::outcome(rig.call("upload_review", {{"filePath", "/nonexistent"}})),
            "账户未就绪");
  EXPECT_EQ(SignCommandRig::outcome(rig.call("upload_review", {{"filePath", 5}})),
            "invalid args `filePath` for command `upload_review`: expected a string");
  rig.use(kKeyA);

  // The queued reply holds two links and only the first becomes fileLink.
  rig.service.peer().push(test::Reply::json(200, R"(["https://files/7","x"])"));
  auto answer = rig.call("upload_review", {{"filePath", exe}});
  ASSERT_TRUE(answer) << answer.error().text();
  const Bytes bytes = fixture_bytes("pe32.exe");
  EXPECT_EQ((*answer)["fileLink"], "https://files/7");
  EXPECT_EQ((*answer)["fileName"], "my tool.exe");
  EXPECT_EQ((*answer)["fileSize"], bytes.size());
  EXPECT_EQ((*answer)["fileFormat"], "exe");
  // The answer's keys come in this fixed order, which the page can rely on.
  EXPECT_EQ(std::vector<std::string>(
                {"fileLink", "fileName", "fileSize", "fileFormat", "scode", "scodeV2", "scodeV3"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& [k, v] : answer->items()) keys.push_back(k);
              return keys;
            }());

  // The last request carries the action, purpose and account key headers, and no record id for a
  // review upload.
  const auto sent = rig.service.peer().requests().back();
  EXPECT_EQ(sent.header("X-Action"), "upload-v2");
  EXPECT_EQ(sent.header("X-For"), "review");
  EXPECT_EQ(sent.header("X-Key"), kKeyA);
  EXPECT_FALSE(sent.header("X-Record-Id"));
  auto parts = test::parse_form(sent);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].file_name, "my tool.exe");
  // The single "file" part uses the display name given to the rig, has no Content-Type header, and
  // carries the file's bytes unchanged.
  EXPECT_FALSE(net::find_header((*parts)[0].headers, "Content-Type"));
  EXPECT_EQ((*parts)[0].data, std::string(bytes.begin(), bytes.end()));

  // A 4xx reply is reported with its status, reason phrase and body; the 502 below gets the retry
  // message instead.
  rig.service.peer().push(test::Reply::text(413, "too big"));
  EXPECT_EQ(SignCommandRig::outcome(rig.call("upload_review", {{"filePath", exe}})),
            "upload-v2 failed: 413 Content Too Large too big");
  rig.service.peer().push(test::Reply::text(502, "bad gateway"));
  EXPECT_EQ(SignCommandRig::outcome(rig.call("upload_review", {{"filePath", exe}})),
            "服务器暂时不可用，请稍后重试（upload-v2）");
  const std::string missing = (rig.dir.path() / "gone.exe").string();
  EXPECT_EQ(SignCommandRig::outcome(rig.call("upload_review", {{"filePath", missing}})),
            "文件或文件夹不存在");
}

// The test service answers a review upload with the link of the stored file, which is what the
// review then carries; a review submitted with the answer names that file.
TEST(ReviewUpload, TheTestServiceAnswersWithTheLinkOfTheStoredFile) {
  SignCommandRig rig;
  rig.use(kKeyA);
  const std::string exe = rig.fixture("pe32.exe", "tool.exe");
  // The test service numbers stored files, so the first upload links to /files/1 and the second to
  // /files/2.
  for (int n = 1; n <= 2; ++n) {
    auto answer = rig.call("upload_review", {{"filePath", exe}});
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ((*answer)["fileLink"], fmt::format("{}/files/{}", rig.service.url(), n));
  }
  EXPECT_EQ(rig.sign_actions.review_uploads().size(), 2u);
}

// Reads every request to its announced end, keeping nothing, and answers with one link.
class DiscardingPeer {
 public:
  // Binding to port 0 lets the system pick a free port, which getsockname reads back. The serve
  // thread takes one connection only.
  DiscardingPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown wakes an accept still waiting when no client came, so the join returns.
  ~DiscardingPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }
  std::uint64_t received() const { return received_; }

 private:
  // Reads until the blank line after the headers, then counts the rest of the body without storing
  // it. Body bytes that arrived with the headers are counted too.
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string head;
    char buf[64 * 1024];
    std::uint64_t body = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const auto end = head.find("\r\n\r\n");
    const auto at = head.find("Content-Length: ");
    if (end != std::string::npos && at != std::string::npos) {
      // 16 is the length of "Content-Length: "; stoull stops at the CR that ends the number.
      const std::uint64_t length = std::stoull(head.substr(at + 16));
      body = head.size() - (end + 4);
      while (body < length) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        body += static_cast<std::uint64_t>(n);
      }
    }
    received_ = body;
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n[\"https://big\"]";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Atomic because the serve thread writes it while the test thread reads it.
  std::atomic<std::uint64_t> received_{0};
};

// On Linux ru_maxrss is the peak resident size in KiB, and it never goes down.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(ReviewUpload, AGigabyteFileIsNeverHeldInMemory) {
  test::TempDir dir;
  const std::filesystem::path big = dir.path() / "big.exe";
  test::write_file(big, fixture_bytes("pe32.exe"));
  std::filesystem::resize_file(big, 1ull << 30);  // sparse: costs no disk

  DiscardingPeer peer;
  const auto api = std::make_shared<const ApiContext>(make_api_context(
      peer.url(), kKeyA, std::make_shared<const net::HttpClient>(), rt::Runtime::real()));
  const long before = peak_rss_kib();
  auto result = upload_review(*api, big.string());
  // Dividing the KiB difference by 1024 gives MiB; it only measures growth of the peak.
  const long growth_mib = (peak_rss_kib() - before) / 1024;
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->file_size, 1ll << 30);
  EXPECT_EQ(result->file_format, "exe");
  EXPECT_EQ(result->file_link, "https://big");
  // The body exceeds 1 GiB because the multipart boundaries and part headers are added to the
  // file's bytes.
  EXPECT_GT(peer.received(), 1ull << 30);
  // Holding the whole file would lift the peak by about 1024 MiB, far past this bound.
  EXPECT_LT(growth_mib, 64) << "peak memory grew by " << growth_mib << " MiB";
}

}  // namespace
}  // namespace tarvok::app
