// Bodies over the peer's limit go to a file as they arrive; forms are read from there piece by
// piece. The oracle is the body the test made, never the peer's own reading.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "file_fixture.hpp"
#include "http_peer.hpp"
#include "multipart.hpp"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;

std::string body_of(const RecordedRequest& request) {
  std::string out;
  // The callback returns true to ask for every piece; the whole body must be read without error.
  EXPECT_TRUE(request.read_body([&](std::string_view piece) {
    out.append(piece);
    return true;
  }));
  return out;
}

// Bytes that look like the start of a delimiter without being one.
std::string pattern(std::size_t size, const std::string& boundary) {
  // Boundary minus its last character plus "x", so a parser has to look at the final byte; for
  // boundary "b" this is "\r\n--x".
  const std::string near = "\r\n--" + boundary.substr(0, boundary.size() - 1) + "x";
  std::string out;
  while (out.size() < size) {
    out += near;
    out += static_cast<char>('a' + out.size() % 26);
  }
  // Trimming may cut the last near-delimiter short, which is another edge case for the parser.
  out.resize(size);
  return out;
}

// The same form body twice: held in memory, and in a file as the peer spills it.
std::pair<RecordedRequest, RecordedRequest> both_ways(const TempDir& dir, const std::string& body,
                                                      const std::string& boundary) {
  RecordedRequest in_memory;
  in_memory.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  in_memory.body = body;
  // The spilled copy keeps the headers but has an empty body; its bytes are read from a read-only
  // descriptor with the known size.
  RecordedRequest spilled = in_memory;
  spilled.body.clear();
  const fs::path file = dir.put("body", to_bytes(body));
  spilled.spilled = std::make_shared<SpilledBody>(::open(file.c_str(), O_RDONLY), body.size());
  return {std::move(in_memory), std::move(spilled)};
}

void send_raw(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (std::string_view rest = bytes; !rest.empty();) {
    // The loop covers partial sends; MSG_NOSIGNAL turns a closed peer into an error return instead
    // of SIGPIPE.
    const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    ASSERT_GT(sent, 0);
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  // Waits for the start of the reply or the close, so the peer has taken the request before the
  // socket closes.
  char reply[256];
  (void)::recv(fd, reply, sizeof reply, 0);
  ::close(fd);
}

TEST(SpilledBody, OverTheLimitTheBodyIsInAFileWithoutANameElseInMemory) {
  TempDir dir;
  HttpPeer peer;
  peer.spill_bodies_over(1000, dir.path());
  peer.set_handler([](const RecordedRequest&) { return Reply::text(200, "ok"); });
  struct Case {
    bool chunked;
    std::size_t size;
  };
  // With a limit of 1000, a 1000-byte body stays in memory and a 1001-byte one spills, both with a
  // length and chunked.
  const std::vector<Case> cases = {{false, 1000}, {false, 1001}, {false, 300000},
                                   {true, 1000},  {true, 1001},  {true, 300000}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << (c.chunked ? "chunked " : "length ") << c.size);
    const std::string body = pattern(c.size, "b");
    std::string request = "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (c.chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      // A 1000-byte body goes out as chunks of 777 and 223 bytes, with the sizes written as "309"
      // and "df".
      for (std::size_t at = 0; at < body.size(); at += 777) {
        const std::string_view piece = std::string_view(body).substr(at, 777);
        request += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      }
      request += "0\r\n\r\n";
    } else {
      request += fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
    }
    send_raw(peer.port(), request);
    ASSERT_TRUE(peer.wait_for_requests(i + 1));
    const RecordedRequest got = peer.requests().at(i);
    // The body is spilled exactly when it is over the limit, and its size and content must match
    // either way.
    EXPECT_EQ(got.spilled != nullptr, c.size > 1000);
    EXPECT_EQ(got.body_size(), c.size);
    EXPECT_EQ(body_of(got), body);
  }
  // Spilled bodies leave no entry in the spill folder.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A form read from a spilled body keeps each part's size, not its data, wherever the pieces it is
// read in cut the delimiter; held in memory it keeps the data.
TEST(SpilledBody, FormsReadInPiecesFindEveryPart) {
  TempDir dir;
  const std::string boundary = "----form-7f3a";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"a.exe\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string data_end = "\r\n--" + boundary;
  constexpr std::size_t kPiece = 1 << 20;  // what read_body hands over at a time
  // The first part ends just before, across and just after the end of the first piece.
  for (std::size_t shift = 0; shift <= data_end.size() + 2; ++shift) {
    // The bytes through the first delimiter total kPiece + shift - 1; the 17-byte delimiter ends
    // one byte short of the first piece at shift 0 and starts one byte past it at shift 19.
    const std::size_t first_size = kPiece - head.size() - data_end.size() + shift - 1;
    SCOPED_TRACE(testing::Message() << "first part of " << first_size << " bytes");
    const std::string first = pattern(first_size, boundary);
    const std::string second = "short";
    const std::string body = head + first + data_end +
                             "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" + second +
                             data_end + "--\r\n";
    const auto [in_memory, spilled] = both_ways(dir, body, boundary);
    // Read from memory, each part keeps its data; read from the file, only the sizes are checked
    // and the data stays empty.
    for (const bool kept : {true, false}) {
      auto parts = parse_form(kept ? in_memory : spilled);
      ASSERT_TRUE(parts) << parts.error().text();
      ASSERT_EQ(parts->size(), 2u);
      EXPECT_EQ((*parts)[0].name, "file");
      EXPECT_EQ((*parts)[0].file_name, "a.exe");
      EXPECT_EQ((*parts)[0].size, first.size());
      EXPECT_EQ((*parts)[1].name, "note");
      EXPECT_EQ((*parts)[1].size, second.size());
      EXPECT_EQ((*parts)[0].data, kept ? first : "");
      EXPECT_EQ((*parts)[1].data, kept ? second : "");
    }
  }
}

TEST(SpilledBody, BrokenFormsAreRefusedAlike) {
  TempDir dir;
  const std::string boundary = "b0";
  struct Case {
    std::string body;
    std::string says;
  };
  const std::string open = "--b0\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
  // The 70000-byte case is a part head with no blank line after it; it must be refused the same
  // way as the short unclosed head.
  const std::vector<Case> cases = {
      {"", "body does not start with the boundary"},
      {"--b1\r\n", "body does not start with the boundary"},
      {"--b0xx", "bad boundary line"},
      {"--b0\r\nno colon here\r\n\r\ndata\r\n--b0--", "bad part header"},
      {"--b0\r\nX: y\r\n", "part head not closed"},
      {open + "data without an end", "part not closed"},
      {"--b0\r\n" + std::string(70000, 'h'), "part head not closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    const auto [in_memory, spilled] = both_ways(dir, c.body, boundary);
    // Both readings must fail, and with the same error text.
    for (const RecordedRequest* request : {&in_memory, &spilled}) {
      auto parts = parse_form(*request);
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error().text(), c.says);
    }
  }
}

}  // namespace
}  // namespace tarvok::test
