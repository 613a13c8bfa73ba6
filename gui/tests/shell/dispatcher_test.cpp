/*
 * Tests the command Dispatcher and the strict argument reader shell::Args, driven through a
 * test::Rig. Calls enter the way the page sends them: call_async posts bridge.handle to the UI
 * thread and returns a shared_future that the responder fulfils. HeldNetwork blocks network
 * command bodies on an rt::Notify, so the tests can fill the network lane and show that local and
 * inline calls still answer. ThreadBudget caps and counts the threads the dispatcher starts, so
 * the tests can check lane bounds and the case where no thread can be started.
 */
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fake_runtime.hpp"
#include "rig.hpp"
#include "runtime/notify.hpp"
#include "shell/args.hpp"
#include "wait_until.hpp"

namespace tarvok::app {
namespace {

using nlohmann::ordered_json;
using Answer = std::shared_future<Result<ordered_json>>;
using rt::wait_until;

// Hands the call to the bridge on the UI thread, as the page would, without waiting.
Answer call_async(test::Rig& rig, std::string name) {
  // The promise is shared between the posted closure and the responder, so it outlives this
  // function; the shared_future lets several checks read one answer.
  auto answer = std::make_shared<std::promise<Result<ordered_json>>>();
  Answer got = answer->get_future().share();
  shell::CommandCall call{std::move(name), ordered_json::object(), {true, "main"}};
  // rig is captured by reference and must outlive the posted work; call and answer are copied into
  // the closure.
  rig.shell.post([&rig, call, answer] {
    rig.bridge.handle(call,
                      [answer](Result<shell::Answer> r) { answer->set_value(test::value_of(r)); });
  });
  return got;
}

bool answered(const Answer& answer) {
  // A zero-second wait only polls; it never blocks.
  return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A local call must be answered while every network call still waits: a call queued behind them
// would wait for ever, so the handshake's deadline turns that into a failure.
bool answered_while_network_waits(const Answer& answer) {
  return wait_until([&] { return answered(answer); });
}

// Calls held on the network, counted while inside, so that a failed check still lets the rig end:
// its dispatcher waits for every running call.
class HeldNetwork {
 public:
  explicit HeldNetwork(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
  HeldNetwork(const HeldNetwork&) = delete;
  HeldNetwork& operator=(const HeldNetwork&) = delete;
  // Queued calls are dropped first so no new body starts, then open_ makes later waits return at
  // once. The loop keeps waking because a thread may have counted itself in inside_ without yet
  // blocking in wait().
  ~HeldNetwork() {
    dispatcher_.drop_queued();
    open_ = true;
    while (inside_ > 0) {
      notify_.notify_waiters();
      std::this_thread::yield();
    }
  }

  // inside_ is raised before the check of open_ and lowered after waking, so the destructor sees
  // every thread that could still block.
  void wait() {
    ++inside_;
    if (!open_) notify_.wait();
    --inside_;
  }
  void release_one() {
    // It waits until some body is blocked before waking one, so each release matches one waiting
    // call; ASSERT_TRUE returns from this function on timeout.
    ASSERT_TRUE(wait_until([&] { return notify_.waiting() > 0; }));
    notify_.notify_one();
  }
  std::size_t waiting() const { return notify_.waiting(); }

 private:
  Dispatcher& dispatcher_;
  rt::Notify notify_;
  std::atomic<int> inside_{0};
  std::atomic<bool> open_{false};
};

// Starting threads through the budget lets a test limit how many threads the dispatcher may start
// and count how many it did.
rt::Runtime with_threads(test::ThreadBudget& budget) {
  rt::Runtime runtime = test::Rig::no_sleep();
  runtime.start_thread = budget.starter();
  return runtime;
}

TEST(Args, StrictReadersRefuseWhatTheCommandDoesNotTake) {
  // Edge values: "big" is one above the int32 maximum and "low" one below the int32 minimum.
  // "huge" is outside the int64 range, and "whole_float" shows that 1.0 is still refused as an
  // integer.
  const ordered_json args = ordered_json::parse(R"({
    "id": 7, "big": 2147483648, "low": -2147483649, "neg": -5, "text": "x", "num_text": "1",
    "frac": 1.5, "whole_float": 1.0, "flag": true, "list": ["a", "b"], "mixed": ["a", 1],
    "null": null, "huge": 18446744073709551615
  })");
  // The command name is used only in the error texts.
  shell::Args a("cancel_my_review", args);
  EXPECT_EQ(a.i32("id"), 7);
  EXPECT_EQ(a.i32("neg"), -5);
  EXPECT_EQ(a.i64("big"), 2147483648LL);
  EXPECT_EQ(a.text("text"), "x");
  EXPECT_EQ(a.boolean("flag"), true);
  EXPECT_EQ(a.texts("list"), (std::vector<std::string>{"a", "b"}));

  struct Case {
    const char* name;
    std::function<Status()> read;
    const char* reason;
  };
  // Each case reads a key with the wrong type; map discards the value so the Result becomes a
  // Status carrying only the error.
  const Case cases[] = {
      {"missing", [&] { return Status(a.text("missing").map([](auto&&) {})); },
       "missing required key"},
      {"num_text", [&] { return Status(a.i32("num_text").map([](auto) {})); },
       "expected an integer"},
      {"frac", [&] { return Status(a.i32("frac").map([](auto) {})); }, "expected an integer"},
      {"whole_float", [&] { return Status(a.i64("whole_float").map([](auto) {})); },
       "expected an integer"},
      {"big", [&] { return Status(a.i32("big").map([](auto) {})); },
       "from -2147483648 to 2147483647"},
      {"low", [&] { return Status(a.i32("low").map([](auto) {})); },
       "from -2147483648 to 2147483647"},
      {"huge", [&] { return Status(a.i64("huge").map([](auto) {})); }, "expected an integer"},
      {"id", [&] { return Status(a.text("id").map([](auto&&) {})); }, "expected a string"},
      {"null", [&] { return Status(a.text("null").map([](auto&&) {})); }, "expected a string"},
      {"text", [&] { return Status(a.boolean("text").map([](auto) {})); }, "expected a boolean"},
      {"mixed", [&] { return Status(a.texts("mixed").map([](auto&&) {})); },
       "expected an array of strings"},
      {"text", [&] { return Status(a.texts("text").map([](auto&&) {})); },
       "expected an array of strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.read();
    ASSERT_FALSE(s);
    std::string expected_start =
        std::string("invalid args `") + c.name + "` for command `cancel_my_review`: ";
    // rfind with position 0 returns 0 only when the text starts with the expected prefix.
    EXPECT_EQ(s.error().text().rfind(expected_start, 0), 0u) << s.error().text();
    EXPECT_NE(s.error().text().find(c.reason), std::string::npos) << s.error().text();
  }
}

TEST(Dispatcher, NamesMatchExactlyAndUnbuiltCommandsAnswerTheShellError) {
  test::Rig rig;
  EXPECT_TRUE(rig.call("get_data_dir"));
  // Names differing only in case or whitespace, the empty name, and an unknown name all get the
  // unknown-command text.
  for (const char* name : {"Get_Data_Dir", "GET_DATA_DIR", "get_data_dir ", " get_data_dir",
                           "get_data_dir\n", "", "no_such_command"}) {
    SCOPED_TRACE(name);
    auto r = rig.call(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), shell::unknown_command_text(name));
  }
}

TEST(Dispatcher, ATableNameIsUnknownUntilItsBodyIsRegistered) {
  test::Rig rig(test::Rig::None);
  // In a rig with no bodies registered, a name from the table still answers as unknown until add()
  // gives it a body.
  EXPECT_EQ(rig.call("init_app").error().text(), shell::unknown_command_text("init_app"));
  rig.dispatcher.add("init_app", [](CommandContext&) -> Result<ordered_json> { return "ready"; });
  EXPECT_EQ(rig.call("init_app"), "ready");
}

TEST(Dispatcher, TableHasTheThirtyFourCommandsAndRegistrationIsChecked) {
  // The table has 34 entries; add() throws std::logic_error for a second body under one name and
  // for a name outside the table.
  EXPECT_EQ(command_table().size(), 34u);
  test::Rig rig(test::Rig::None);
  rig.dispatcher.add("get_data_dir", [](CommandContext&) { return ordered_json(); });
  EXPECT_THROW(rig.dispatcher.add("get_data_dir", [](CommandContext&) { return ordered_json(); }),
               std::logic_error);
  EXPECT_THROW(rig.dispatcher.add("not_in_table", [](CommandContext&) { return ordered_json(); }),
               std::logic_error);
}

TEST(Dispatcher, ArgumentErrorsStopTheBodyBeforeItRuns) {
  test::Rig rig(test::Rig::None);
  std::atomic<int> ran{0};
  rig.dispatcher.add("update_my_soft_note", [&](CommandContext& c) -> Result<ordered_json> {
    // TRY_ASSIGN returns the argument error early, so the bad call below never reaches ++ran.
    TRY_ASSIGN(std::int32_t id, c.args.i32("id"));
    TRY_ASSIGN(std::string note, c.args.text("note"));
    ++ran;
    return ordered_json{{"id", id}, {"note", note}};
  });
  auto ok = rig.call("update_my_soft_note", {{"id", 3}, {"note", "n"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (ordered_json{{"id", 3}, {"note", "n"}}));
  auto bad = rig.call("update_my_soft_note", {{"id", "3"}, {"note", "n"}});
  ASSERT_FALSE(bad);
  // A string id is refused with the integer message, including the int32 range.
  EXPECT_EQ(bad.error().text(),
            "invalid args `id` for command `update_my_soft_note`: expected an integer from "
            "-2147483648 to 2147483647");
  EXPECT_EQ(ran.load(), 1);
}

TEST(Dispatcher, InlineRunsOnTheUiThreadAndTasksOffIt) {
  test::Rig rig(test::Rig::None);
  std::promise<bool> inline_on_ui, task_on_ui;
  // Per the expectations at the end, get_cached_password runs as a task off the UI thread and
  // get_data_dir runs inline on it.
  rig.dispatcher.add("get_cached_password", [&](CommandContext& c) -> Result<ordered_json> {
    task_on_ui.set_value(c.shell.on_ui_thread());
    return nullptr;
  });
  rig.dispatcher.add("get_data_dir", [&](CommandContext& c) -> Result<ordered_json> {
    inline_on_ui.set_value(c.shell.on_ui_thread());
    return nullptr;
  });
  ASSERT_TRUE(rig.call("get_cached_password"));
  ASSERT_TRUE(rig.call("get_data_dir"));
  EXPECT_FALSE(task_on_ui.get_future().get());
  EXPECT_TRUE(inline_on_ui.get_future().get());
}

TEST(Dispatcher, ATasksEventsReachThePageBeforeItsReply) {
  test::Rig rig(test::Rig::None);
  rig.dispatcher.add("expand_paths", [](CommandContext& c) -> Result<ordered_json> {
    // Fifty events are emitted from the task thread before the body returns.
    for (int i = 0; i < 50; ++i) c.shell.emit("sign-progress", {{"n", i}});
    return "done";
  });
  std::vector<std::string> seen;  // touched on the UI thread only
  rig.shell.set_event_sink([&](const shell::EmittedEvent& e) {
    seen.push_back(std::to_string(e.payload["n"].get<int>()));
  });
  std::promise<void> replied;
  shell::CommandCall call{"expand_paths", ordered_json::object(), {true, "main"}};
  // The call enters on the UI thread, like a page call, and the reply is recorded in the same seen
  // vector as the events.
  rig.shell.post([&] {
    rig.bridge.handle(call, [&](Result<shell::Answer> answer) {
      const Result<ordered_json> r = test::value_of(answer);
      seen.push_back(r ? r->get<std::string>() : "error");
      replied.set_value();
    });
  });
  replied.get_future().wait();
  // sync drains the UI thread so everything posted before this point has been delivered before the
  // checks.
  rig.shell.sync();
  // Fifty events plus the reply, with every event ahead of the reply.
  ASSERT_EQ(seen.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], std::to_string(i));
  EXPECT_EQ(seen.back(), "done");
}

TEST(Dispatcher, ABugInACommandStillAnswersOnce) {
  test::Rig rig(test::Rig::None);
  rig.dispatcher.add("get_my_reviews", [](CommandContext&) -> Result<ordered_json> {
    throw std::runtime_error("boom");
  });
  auto r = rig.call("get_my_reviews");
  ASSERT_FALSE(r);
  // An exception thrown by a body becomes a single error answer naming the command.
  EXPECT_EQ(r.error().text(), "command get_my_reviews failed: boom");
}

// Command calls run on at most 16 threads. Calls past a lane's threads wait their turn, and calls
// waiting on the network never hold back the local ones (expand_paths, parse_installer) nor the
// inline quit_app. At exit the calls not begun are dropped; running ones go on.
TEST(Dispatcher, CallsRunOnBoundedLanesAndNetworkCallsHoldBackNoLocalOnes) {
  // The budget is far above what the dispatcher needs, so in this test no thread start ever fails.
  test::ThreadBudget budget(1000);
  test::Rig rig(test::Rig::None, test::main_window_options(), "config.json", with_threads(budget));
  HeldNetwork network(rig.dispatcher);
  std::atomic<int> begun{0};
  rig.dispatcher.add("get_my_reviews", [&](CommandContext&) -> Result<ordered_json> {
    ++begun;
    network.wait();
    return "reviews";
  });
  std::atomic<bool> quit{false};
  rig.dispatcher.add("quit_app", [&](CommandContext&) -> Result<ordered_json> {
    quit = true;
    return nullptr;
  });
  for (const char* local : {"expand_paths", "parse_installer"}) {
    rig.dispatcher.add(local,
                       [](CommandContext& c) -> Result<ordered_json> { return c.call.name; });
  }

  constexpr int kCalls = 40;
  std::vector<Answer> waiting;
  // Forty network calls are queued, but only kTaskThreads of them begin; the rest queue inside the
  // dispatcher.
  for (int i = 0; i < kCalls; ++i) waiting.push_back(call_async(rig, "get_my_reviews"));
  ASSERT_TRUE(wait_until([&] { return begun == static_cast<int>(kTaskThreads); }));
  for (const char* local : {"expand_paths", "parse_installer"}) {
    Answer answer = call_async(rig, local);
    ASSERT_TRUE(answered_while_network_waits(answer)) << local << " waits behind the network";
    EXPECT_EQ(answer.get(), local);
  }
  // The inline quit_app is answered while every task thread is blocked.
  EXPECT_TRUE(rig.call("quit_app"));
  EXPECT_TRUE(quit);
  EXPECT_EQ(begun, static_cast<int>(kTaskThreads)) << "the rest wait their turn";
  // The threads started never exceed the two lanes' bounds put together.
  EXPECT_LE(budget.started(), kTaskThreads + kLocalThreads);

  // Every call is answered once its turn comes.
  for (int released = 0; released < kCalls; ++released) network.release_one();
  for (const Answer& answer : waiting) EXPECT_EQ(answer.get(), "reviews");
  EXPECT_LE(budget.started(), kTaskThreads + kLocalThreads);

  // At exit a call that has not begun is dropped unanswered.
  begun = 0;
  // Two more calls than the task lane's threads: kTaskThreads begin and block, and two stay
  // queued.
  for (int i = 0; i < static_cast<int>(kTaskThreads) + 2; ++i) {
    waiting[static_cast<std::size_t>(i)] = call_async(rig, "get_my_reviews");
  }
  ASSERT_TRUE(wait_until([&] { return begun == static_cast<int>(kTaskThreads); }));
  // sync makes sure every posted handle has reached the dispatcher before the queue is dropped.
  rig.shell.sync();
  // Only the two queued calls are discarded; the running ones go on.
  rig.dispatcher.drop_queued();
  for (std::size_t released = 0; released < kTaskThreads; ++released) network.release_one();
  // wait_idle returns once the released calls have finished.
  rig.dispatcher.wait_idle();
  // A dropped call's responder goes unused: its promise is broken, not kept.
  int answers = 0;
  int dropped = 0;
  for (std::size_t i = 0; i < kTaskThreads + 2; ++i) {
    ASSERT_EQ(waiting[i].wait_for(std::chrono::seconds(10)), std::future_status::ready);
    try {
      EXPECT_EQ(waiting[i].get(), "reviews");
      ++answers;
    } catch (const std::future_error&) {
      ++dropped;
    }
  }
  // The running calls answered normally and the two dropped ones raised future_error.
  EXPECT_EQ(answers, static_cast<int>(kTaskThreads));
  EXPECT_EQ(dropped, 2);
  EXPECT_EQ(begun, static_cast<int>(kTaskThreads));
}

// A call whose lane has no thread and can start none is answered with the reason; with a thread
// running, a call waits for it instead. Nothing stays counted.
TEST(Dispatcher, ACallThatCannotStartIsAnsweredWithTheReason) {
  // A budget of one thread: the first network call takes it, so the local lane can start none.
  test::ThreadBudget budget(1);
  test::Rig rig(test::Rig::None, test::main_window_options(), "config.json", with_threads(budget));
  HeldNetwork network(rig.dispatcher);
  rig.dispatcher.add("get_my_reviews", [&](CommandContext&) -> Result<ordered_json> {
    network.wait();
    return "reviews";
  });
  rig.dispatcher.add("get_my_software",
                     [](CommandContext&) -> Result<ordered_json> { return "software"; });
  rig.dispatcher.add("expand_paths",
                     [](CommandContext&) -> Result<ordered_json> { return "paths"; });
  Answer first = call_async(rig, "get_my_reviews");
  ASSERT_TRUE(wait_until([&] { return network.waiting() == 1; }));
  // get_my_software shares the network lane with the running call, so it waits for that thread
  // instead of failing.
  Answer second = call_async(rig, "get_my_software");
  Answer local_answer = call_async(rig, "expand_paths");
  ASSERT_TRUE(answered_while_network_waits(local_answer))
      << "expand_paths waits behind the network";
  auto local = local_answer.get();
  ASSERT_FALSE(local);
  // The local call is refused at once with a message naming expand_paths and saying the resource
  // is temporarily unavailable, in Chinese.
  EXPECT_EQ(local.error().text(), "无法执行命令 expand_paths：资源暂时不可用，请稍后重试");
  EXPECT_FALSE(answered(second));
  // Releasing the first call frees the network thread, which then runs the waiting second call.
  network.release_one();
  EXPECT_EQ(first.get(), "reviews");
  EXPECT_EQ(second.get(), "software");
  // wait_idle returns only when nothing is left running or counted.
  rig.dispatcher.wait_idle();
}

}  // namespace
}  // namespace tarvok::app
