/*
 * Tests that TransferSet hands back requests in the order they finish, not the order they were
 * added, and reports a request that cannot be built as a finished result. It also covers
 * next_for's wait limit, per-request timeouts, and cancel_rest, which drops what is still running.
 * RacePeer holds "/slow" at a gate that these tests never open, so one request stays in flight
 * while the others finish.
 */
#include "net/transfer_set.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "transport_support.hpp"

namespace tarvok::net {
namespace {

Request post_to(const HttpPeer& peer, std::string path) {
  Request request;
  request.method = "POST";
  request.url = peer.url(path);
  request.body = to_bytes(path);
  return request;
}

// Replies by path: "/slow" waits for the gate, "/fail" answers 500, the rest answer at once.
struct RacePeer {
  HttpPeer peer;
  // The handler captures the gate by value, so the test can still check released() after every
  // request has gone.
  std::shared_ptr<Gate> slow = std::make_shared<Gate>();
  RacePeer() {
    peer.set_handler([gate = slow](const RecordedRequest& request) {
      Reply reply = Reply::text(request.target == "/fail" ? 500 : 200, request.target);
      if (request.target == "/slow") reply.before_head = gate;
      return reply;
    });
  }
};

TEST(TransferSet, TakesRequestsAsTheyFinishAndCancelsTheRestAtOnce) {
  RacePeer race;
  HttpClient client;
  TransferSet set(client);
  const auto slow = set.add(post_to(race.peer, "/slow"));
  const auto fail = set.add(post_to(race.peer, "/fail"));
  const auto fast = set.add(post_to(race.peer, "/fast"));
  EXPECT_EQ(set.in_flight(), 3u);

  std::map<TransferSet::Id, std::uint16_t> statuses;
  // Only two rounds run, because "/slow" is held at its gate and only "/fail" and "/fast" can
  // finish.
  for (int i = 0; i < 2; ++i) {
    auto finished = set.next();
    ASSERT_TRUE(finished);
    // A 500 reply still counts as a successful result that carries the status; only transport or
    // build failures are errors.
    ASSERT_TRUE(finished->result) << finished->result.error().text();
    statuses[finished->id] = finished->result->status;
  }
  EXPECT_EQ(statuses, (std::map<TransferSet::Id, std::uint16_t>{{fail, 500}, {fast, 200}}));
  EXPECT_FALSE(statuses.contains(slow));
  EXPECT_EQ(set.in_flight(), 1u);

  // Waiting until the peer has seen all three requests makes sure "/slow" is really mid-transfer
  // when it is cancelled.
  ASSERT_TRUE(race.peer.wait_for_requests(3));
  const auto closed_before = race.peer.closed_connections();
  const auto start = std::chrono::steady_clock::now();
  set.cancel_rest();
  // The one-second bound catches a cancel that waits for the held reply instead of dropping it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(set.in_flight(), 0u);
  EXPECT_FALSE(set.next());
  // The held request's connection is closed although its reply never came.
  EXPECT_TRUE(race.peer.wait_for_closed(closed_before + 1, 2s));
  EXPECT_FALSE(race.slow->released());
}

TEST(TransferSet, BuildErrorsFinishFirstAndOthersStillRun) {
  RacePeer race;
  HttpClient client;
  TransferSet set(client);
  Request bad = post_to(race.peer, "/fast");
  // A header value containing a newline cannot be sent, so the request is refused when it is
  // built.
  bad.headers = {{"X-Key", "a\nb"}};
  const auto good = set.add(post_to(race.peer, "/fast"));
  const auto refused = set.add(bad);
  auto first = set.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, refused);
  ASSERT_FALSE(first->result);
  EXPECT_EQ(first->result.error().kind(), ErrorKind::Build);
  auto second = set.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, good);
  EXPECT_TRUE(second->result);
  // A count of 1 shows the refused request never reached the peer, even though next() reported it
  // first.
  EXPECT_EQ(race.peer.request_count(), 1u);
}

TEST(TransferSet, WaitsWithALimitAndAppliesPerRequestTimeOuts) {
  RacePeer race;
  HttpClient client;
  TransferSet set(client);
  EXPECT_FALSE(set.next()) << "an empty set has nothing to wait for";

  Request probe = post_to(race.peer, "/slow");
  probe.timeout = 300ms;
  const auto id = set.add(probe);
  // The request's own 300ms timeout has not fired by 50ms, so next_for gives up empty-handed while
  // the request stays in the set.
  EXPECT_FALSE(set.next_for(50ms)) << "nothing finished within the limit";
  auto finished = set.next();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->id, id);
  ASSERT_FALSE(finished->result);
  EXPECT_EQ(finished->result.error().kind(), ErrorKind::Timeout);
}

}  // namespace
}  // namespace tarvok::net
