/*
 * Tests net::HttpClient::send against local HTTP peers and raw sockets. The cases cover what goes
 * out (method, target, ordered headers, body, multipart file parts from bytes or a reader), what
 * is refused before connecting, how each failure is classed by ErrorKind (Build, Connect, Timeout,
 * Cancelled, Other), the callbacks that receive the head and body as they arrive, limits on time
 * and collected body size, proxy choice through no_proxy_list, the check that a plain-http
 * loopback name really connected to a loopback address, and use from several threads. Replies can
 * be held on a Gate until the test releases it, which is how stalls and timeouts are produced.
 */
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "multipart.hpp"
#include "transport_support.hpp"

namespace tarvok::net {
namespace {

// Builds a POST with the given headers and the body text as bytes; other Request fields keep their
// defaults.
Request post(std::string url, std::string body, Headers headers = {}) {
  Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = to_bytes(body);
  return request;
}

// Queues a reply that waits for the returned gate.
std::shared_ptr<Gate> push_held(HttpPeer& peer) {
  // The reply waits on the gate before sending its head, so the client sees no status until
  // release; the caller must release it so the peer can finish.
  auto gate = std::make_shared<Gate>();
  Reply late = Reply::text(200, "late");
  late.before_head = gate;
  peer.push(late);
  return gate;
}

// Headers go out in the order given, an empty value is kept as an empty header, the query stays in
// the target, reply headers are found regardless of case, and no Expect header is sent.
TEST(HttpClient, SendsMethodTargetHeadersInOrderAndBody) {
  HttpPeer peer;
  Reply reply = Reply::json(201, R"({"ok":true})");
  reply.headers.emplace_back("X-Extra", "one");
  peer.push(reply);
  HttpClient client;
  auto response = client.send(post(peer.url("/v1?x=1"), "{}",
                                   {{"X-Key", "k-1"},
                                    {"X-Action", "get-my-cert"},
                                    {"Content-Type", "application/json"},
                                    {"X-Empty", ""}}));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body_text(), R"({"ok":true})");
  EXPECT_EQ(response->header("x-extra"), "one");

  ASSERT_EQ(peer.request_count(), 1u);
  const auto request = peer.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1?x=1");
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.header("X-Empty"), "");
  // Ours come in the order given; curl's own (Host, Accept, Content-Length) may sit around them.
  std::vector<std::string> ours;
  for (const auto& [name, value] : request.headers) {
    if (name.starts_with("X-") || name == "Content-Type") ours.push_back(name);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"X-Key", "X-Action", "Content-Type", "X-Empty"}));
  EXPECT_FALSE(request.header("Expect"));
}

// A raw body with no Content-Type header goes out with none added.
TEST(HttpClient, RawBodyWithoutContentTypeGetsNoInventedOne) {
  HttpPeer peer;
  peer.push(Reply::text(200, ""));
  HttpClient client;
  ASSERT_TRUE(client.send(post(peer.url(), "abc")));
  EXPECT_FALSE(peer.requests().at(0).header("Content-Type"));
}

// Header values with CR, LF or NUL, names with a blank, a colon or nothing, non-http schemes and
// unparsable URLs all fail as Build before any connection is opened.
TEST(HttpClient, RefusesBeforeSendingWhatMustNotGoOut) {
  HttpPeer peer;
  struct Case {
    const char* what;
    std::string url;
    Headers headers;
  };
  const std::vector<Case> cases = {
      {"line feed in a value", peer.url(), {{"X-Key", "abc\ndef"}}},
      {"carriage return in a value", peer.url(), {{"X-Key", "abc\r"}}},
      {"NUL in a value", peer.url(), {{"X-Key", std::string("a\0b", 3)}}},
      {"blank in a name", peer.url(), {{"X Key", "v"}}},
      {"colon in a name", peer.url(), {{"X-Key:", "v"}}},
      {"empty name", peer.url(), {{"", "v"}}},
      {"ftp scheme", "ftp://127.0.0.1/", {}},
      {"file scheme", "file:///etc/hostname", {}},
      {"no scheme", "127.0.0.1/x", {}},
      {"not a URL", "http://exa mple/", {}},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto response = client.send(post(c.url, "{}", c.headers));
    EXPECT_FALSE(response);
    if (response) continue;
    EXPECT_EQ(response.error().kind(), ErrorKind::Build);
    // The key must not leak into the error text.
    EXPECT_EQ(response.error().text().find("abc"), std::string::npos);
  }
  EXPECT_EQ(peer.request_count(), 0u);
  EXPECT_EQ(peer.closed_connections(), 0u) << "nothing may even connect";
}

// A 302 is returned as a plain response; the host named in Location receives nothing, so the X-Key
// header never goes there.
TEST(HttpClient, DoesNotFollowRedirects) {
  HttpPeer target;
  HttpPeer peer;
  Reply moved = Reply::text(302, "");
  moved.headers.emplace_back("Location", target.url("/stolen"));
  peer.push(moved);
  HttpClient client;
  auto response = client.send(post(peer.url(), "{}", {{"X-Key", "secret"}}));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(target.request_count(), 0u);
}

// A refused port is Connect; a connection closed with no reply and a body shorter than announced
// are both Other.
TEST(HttpClient, ClassifiesFailures) {
  HttpClient client;
  auto refused = client.send(post(fmt::format("http://127.0.0.1:{}/", test::refused_port()), "{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Connect);

  HttpPeer peer;
  peer.push(Reply::drop());
  auto dropped = client.send(post(peer.url(), "{}"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), ErrorKind::Other);

  Reply cut = Reply::text(200, std::string(1000, 'x'));
  cut.mode = Reply::Mode::ShortBody;
  peer.push(cut);
  auto short_body = client.send(post(peer.url(), "{}"));
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error().kind(), ErrorKind::Other);
}

// A 200 ms request timeout while the head is held, and a body that stalls longer than
// low_speed_time, both end as Timeout.
TEST(HttpClient, TimeOutsAreTheTimeoutClass) {
  HttpPeer peer;
  // Whole-exchange limit while the reply is held back.
  auto held = push_held(peer);
  HttpClient client;
  Request request = post(peer.url(), "{}");
  request.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = client.send(request);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), ErrorKind::Timeout) << timed_out.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  held->release();

  // A body that stops flowing trips the low-speed abort.
  ClientOptions slow_options;
  slow_options.low_speed_time = 300ms;
  HttpClient slow_client(slow_options);
  auto stalled_body = std::make_shared<Gate>();
  Reply stall = Reply::text(200, "body");
  stall.before_body = stalled_body;
  peer.push(stall);
  auto stalled = slow_client.send(post(peer.url(), "{}"));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), ErrorKind::Timeout) << stalled.error().text();
  stalled_body->release();
}

// For a peer that works before it answers, the stall check watches the sending alone: a body
// the peer stops taking still times out, a quiet wait for the answer does not.
TEST(HttpClient, StallCheckCanWatchOnlyTheSending) {
  // The same 300 ms low-speed limit serves both halves; only the request flag changes what it
  // watches.
  ClientOptions options;
  options.low_speed_time = 300ms;
  HttpClient client(options);

  // Accepted by the kernel, never read: the body stops moving once the buffers are full.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  Request unread = post(fmt::format("http://127.0.0.1:{}/", ntohs(address.sin_port)),
                        std::string(64u << 20, 'b'));
  unread.stall_check_while_sending_only = true;
  unread.timeout = 20s;
  const auto start = std::chrono::steady_clock::now();
  auto stalled = client.send(unread);
  ::close(fd);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), ErrorKind::Timeout) << stalled.error().text();
  // The low-speed abort's text mentions bytes/s, which sets it apart from a whole-exchange
  // timeout.
  EXPECT_NE(stalled.error().text().find("bytes/s"), std::string::npos) << stalled.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Here the body goes out at once and the head is held for 1.5 s; that silence is longer than 300
  // ms but, with only sending watched, does not abort.
  HttpPeer peer;
  auto held = push_held(peer);
  Request waiting = post(peer.url(), "{}");
  waiting.stall_check_while_sending_only = true;
  std::thread releaser([&] {
    std::this_thread::sleep_for(1500ms);
    held->release();
  });
  auto answered = client.send(waiting);
  releaser.join();
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->body_text(), "late");
}

// Four non-blocking connects and a 50 ms pause fill the zero backlog before the client tries, so
// its handshake hangs until the 200 ms connect_timeout.
TEST(HttpClient, ConnectTimeOutIsTheTimeoutClass) {
  // A listener whose backlog is full drops further handshakes, so connecting hangs.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  std::this_thread::sleep_for(50ms);
  ClientOptions options;
  options.connect_timeout = 200ms;
  HttpClient client(options);
  auto response =
      client.send(post(fmt::format("http://127.0.0.1:{}/", ntohs(address.sin_port)), "{}"));
  for (int filler : fillers) ::close(filler);
  ::close(fd);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::Timeout) << response.error().text();
}

// The canceller waits until the peer holds the request, so cancel lands while send is blocked on
// the held head.
TEST(HttpClient, CancelTokenAbandonsTheRequest) {
  HttpPeer peer;
  auto held = push_held(peer);
  HttpClient client;
  Request request = post(peer.url(), "{}");
  request.cancel = CancelToken();
  std::thread canceller([&] {
    peer.wait_for_requests(1);
    request.cancel->cancel();
  });
  auto response = client.send(request);
  canceller.join();
  held->release();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::Cancelled);
}

// One file part is sent from in-memory bytes and again through a reader with a declared size; both
// must parse to one part with the same name, content and extra header, and a file name whose
// quote, CR and LF cannot end the parameter.
TEST(HttpClient, MultipartFilePartFromBytesOrReader) {
  HttpPeer peer;
  peer.set_handler([](const test::RecordedRequest&) { return Reply::text(200, "stored"); });
  HttpClient client;

  std::string content(70'000, '\0');
  // i * 7 wrapped to a char gives a repeating pattern with zeros over 70,000 bytes, so a dropped,
  // repeated or shifted chunk changes the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);

  Request from_bytes;
  from_bytes.method = "POST";
  from_bytes.url = peer.url("/v1");
  from_bytes.headers = {{"X-For", "review"}};
  from_bytes.file_part =
      FilePart{"file", "a\"b\r\nc.exe", "application/octet-stream", to_bytes(content), nullptr, 0};

  // Copies everything, then clears the bytes and sets size so the content comes only from the
  // reader.
  Request streamed = from_bytes;
  streamed.file_part->data.clear();
  streamed.file_part->size = content.size();
  streamed.file_part->reader = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    // Copies up to out.size() bytes from offset, fewer at the end: a 10,000-byte buffer at offset
    // 65,000 gets 5,000.
    const std::size_t n = std::min<std::size_t>(out.size(), content.size() - offset);
    std::copy_n(content.data() + offset, n, reinterpret_cast<char*>(out.data()));
    return Result<std::size_t>(n);
  };

  for (const Request* request : {&from_bytes, &streamed}) {
    ASSERT_TRUE(client.send(*request));
  }
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    auto parts = test::parse_form(request);
    ASSERT_TRUE(parts) << parts.error().text();
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ((*parts)[0].name, "file");
    // Quote and line break cannot end the parameter or the header early.
    EXPECT_EQ((*parts)[0].file_name.find_first_of("\"\r\n"), std::string::npos);
    EXPECT_NE((*parts)[0].file_name.find("c.exe"), std::string::npos);
    EXPECT_EQ((*parts)[0].data, content);
    EXPECT_EQ(request.header("X-For"), "review");
  }
}

// A reader that fails ends send as Other, with the reader's text inside the error.
TEST(HttpClient, FailingPartReaderFailsTheRequestWithItsText) {
  HttpPeer peer;
  peer.set_handler([](const test::RecordedRequest&) { return Reply::text(200, ""); });
  HttpClient client;
  Request request;
  request.method = "POST";
  request.url = peer.url();
  request.file_part = FilePart{"file", "x.bin", "application/octet-stream", {}, nullptr, 100};
  request.file_part->reader = [](std::uint64_t, std::span<std::uint8_t>) -> Result<std::size_t> {
    return fail("disk gone");
  };
  auto response = client.send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), ErrorKind::Other);
  EXPECT_NE(response.error().text().find("disk gone"), std::string::npos);
}

// With body_sink set, each chunk goes to the sink and response->body stays empty; a sink returning
// false stops the transfer as Other.
TEST(HttpClient, BodySinkReceivesTheBodyAndCanStopIt) {
  HttpPeer peer;
  const std::string big(200'000, 'z');
  peer.set_handler([&](const test::RecordedRequest&) { return Reply::text(200, big); });
  HttpClient client;
  Request request;
  request.url = peer.url("/file");
  std::string received;
  request.body_sink = [&](ByteView chunk) {
    received += as_chars(chunk);
    return true;
  };
  auto response = client.send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(received, big);
  EXPECT_TRUE(response->body.empty());

  request.body_sink = [](ByteView) { return false; };
  auto stopped = client.send(request);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Other);
}

// on_head runs once with the final status and headers before the first body chunk, even for a 404;
// returning false stops the exchange before any body reaches the sink.
TEST(HttpClient, HeadReceiverSeesTheFinalHeadBeforeTheBodyAndCanStopIt) {
  HttpPeer peer;
  peer.set_handler([&](const test::RecordedRequest&) {
    Reply r = Reply::text(404, std::string(100'000, 'e'));
    r.headers.emplace_back("X-Mark", "m");
    return r;
  });
  HttpClient client;
  Request request;
  request.url = peer.url("/file");
  std::vector<std::string> order;
  request.on_head = [&](std::uint16_t status, const Headers& headers) {
    order.push_back("head " + std::to_string(status) + " " +
                    std::string(find_header(headers, "X-Mark").value_or("-")));
    return true;
  };
  request.body_sink = [&](ByteView) {
    // Records "body" once however many chunks arrive, so order shows only head before body.
    if (order.back() != "body") order.push_back("body");
    return true;
  };
  auto response = client.send(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(order, (std::vector<std::string>{"head 404 m", "body"}));

  order.clear();
  request.on_head = [&](std::uint16_t, const Headers&) {
    order.push_back("head");
    return false;
  };
  auto stopped = client.send(request);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Other);
  EXPECT_EQ(order, (std::vector<std::string>{"head"}));
}

// A default ClientOptions carries a 30 s whole-exchange limit, and a collected body may be exactly
// kMaxCollectedBody bytes but not one more, failing as Other with the limit in its text.
TEST(HttpClient, EveryExchangeIsBoundedInTimeAndCollectedSize) {
  // A peer that answers one byte a second passes the low-speed check; only the whole-exchange
  // limit ends it, so the client must have one without being asked.
  EXPECT_EQ(ClientOptions{}.timeout, std::optional<std::chrono::milliseconds>(30s));

  HttpPeer peer;
  HttpClient client;
  peer.push(Reply::text(200, std::string(kMaxCollectedBody, 'a')));
  auto at_limit = client.send(post(peer.url(), "{}"));
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(at_limit->body.size(), kMaxCollectedBody);

  peer.push(Reply::text(200, std::string(kMaxCollectedBody + 1, 'a')));
  auto over = client.send(post(peer.url(), "{}"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::Other);
  EXPECT_EQ(over.error().text(), "transfer failed: the reply body is larger than 16777216 bytes");
}

// no_proxy_list gives "*" for any host the plain-http rule counts as loopback, whatever the
// environment says; for other hosts it gives no_proxy when set and non-empty, else NO_PROXY, else
// empty.
TEST(HttpClient, LoopbackBypassesEveryProxyOtherHostsKeepTheUserList) {
  struct Env {
    const char* host;
    const char* lower;
    const char* upper;
    const char* expected;
  };
  // Every form the plain-http rule counts as loopback bypasses, whatever the user's list says.
  const Env cases[] = {
      {"127.0.0.1", nullptr, nullptr, "*"},
      {"127.0.0.2", "corp.example", nullptr, "*"},
      {"127.255.255.254", nullptr, "corp.example", "*"},
      {"localhost", nullptr, nullptr, "*"},
      {"localhost.", nullptr, nullptr, ""},
      {"sign.localhost.", "corp.example", nullptr, "corp.example"},
      {"sign.localhost", nullptr, nullptr, "*"},
      {"::1", nullptr, nullptr, "*"},
      {"0:0:0:0:0:0:0:1", nullptr, nullptr, "*"},
      {"sign.example", nullptr, nullptr, ""},
      {"128.0.0.1", nullptr, nullptr, ""},
      {"localhost.example", "corp.example,.internal", nullptr, "corp.example,.internal"},
      {"sign.example", nullptr, "corp.example", "corp.example"},
      {"sign.example", "", "corp.example", "corp.example"},
      {"sign.example", "*", nullptr, "*"},
  };
  // A null value removes the variable, so unset and empty can be tested apart.
  const auto set = [](const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  };
  for (const Env& c : cases) {
    SCOPED_TRACE(c.host);
    set("no_proxy", c.lower);
    set("NO_PROXY", c.upper);
    EXPECT_EQ(no_proxy_list(c.host), c.expected);
  }
  set("NO_PROXY", nullptr);

  // Checks the same choice on real requests: the loopback service and a host on no_proxy are both
  // reached directly, and the proxy gets nothing.
  HttpPeer proxy;
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  // A loopback address other than 127.0.0.1 goes direct.
  HttpPeer service(0, "127.0.0.2");
  service.push(Reply::json(200, "{}"));
  HttpClient client;
  auto loopback = client.send(post(service.url("/v1"), "{}", {{"X-Key", "k"}}));
  // A host on the user's list goes direct, not to the proxy.
  set("no_proxy", "unresolvable.test");
  auto direct = client.send(post("http://unresolvable.test/v1", "{}"));
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(loopback) << loopback.error().text();
  EXPECT_EQ(service.request_count(), 1u);
  ASSERT_FALSE(direct);
  // Going direct, the unresolvable name fails as Connect; had it used the proxy, the proxy would
  // have counted a request.
  EXPECT_EQ(direct.error().kind(), ErrorKind::Connect) << direct.error().text();
  EXPECT_EQ(proxy.request_count(), 0u);
}

// An IPv4 address of this machine outside 127.0.0.0/8, if it has one.
std::optional<std::string> outside_address() {
  // Walks the interface list for the first IPv4 address whose top byte is not 127; the list is
  // freed once getifaddrs has succeeded.
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = all; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(all);
  return found;
}

// The loopback names are trusted only as far as the address they lead to: a hosts file or a
// resolver that maps one elsewhere gets nothing, not even the request line.
TEST(HttpClient, PlainHttpToALoopbackNameGoesOnlyToALoopbackAddress) {
  // Needs a reachable address outside loopback for the peer the rule must refuse, so machines
  // without one skip.
  const auto address = outside_address();
  if (!address) GTEST_SKIP() << "no address outside loopback";
  HttpPeer outside(0, *address);
  outside.set_handler([](const test::RecordedRequest&) { return Reply::json(200, "{}"); });
  HttpPeer inside;
  inside.set_handler([](const test::RecordedRequest&) { return Reply::json(200, "{}"); });
  ClientOptions options;
  options.resolve = {fmt::format("localhost:{}:{}", outside.port(), *address),
                     fmt::format("sign.localhost:{}:{}", outside.port(), *address),
                     fmt::format("sign.localhost:{}:127.0.0.1", inside.port())};
  HttpClient client(options);
  for (const char* name : {"localhost", "sign.localhost"}) {
    SCOPED_TRACE(name);
    // Taken before each call so wait_for_closed looks for one more closed connection from this
    // attempt.
    const std::size_t closed = outside.closed_connections();
    auto reply = client.send(
        post(fmt::format("http://{}:{}/v1", name, outside.port()), "{}", {{"X-Key", "k"}}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), ErrorKind::Build) << reply.error().text();
    // The page shows this text as it stands.
    EXPECT_EQ(
        reply.error().text(),
        fmt::format("明文 http 只能连接本机回环地址，请使用 https：连接到的地址是 {}", *address));
    // Connected, so the check was made on the connection, and closed with nothing sent.
    EXPECT_TRUE(outside.wait_for_closed(closed + 1));
    EXPECT_EQ(outside.request_count(), 0u);
  }
  // The same name led to a loopback address goes through.
  auto good = client.send(post(fmt::format("http://sign.localhost:{}/v1", inside.port()), "{}"));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(inside.request_count(), 1u);
  // A host not claimed as loopback is no business of this rule (time-stamp servers speak http).
  auto plain = client.send(post(outside.url("/ts"), "{}"));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(outside.request_count(), 1u);
}

// Six threads each send five distinct bodies through one client; all 30 replies must echo their
// own body, so no exchange receives another's reply.
TEST(HttpClient, ServesManyThreadsAtOnce) {
  HttpPeer peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    return Reply::text(200, "echo:" + request.body);
  });
  HttpClient client;
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = fmt::format("{}-{}", t, i);
        auto response = client.send(post(peer.url(), body));
        // good is atomic because every thread increments it.
        if (response && response->body_text() == "echo:" + body) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
}

}  // namespace
}  // namespace tarvok::net
