#pragma once

// The page's calls waiting for their answers, and the engine's rules for answering them:
// - The engine turns an answer's value into the page's value inside its own script context, the
//   one it makes for the page's messages and drops after 10 s without use. A value made in any
//   other context, a machine of our own or one the engine has dropped since, has its strings
//   entered in the engine's string table while they belong to another machine's; when either
//   machine frees them the table keeps a dangling entry, and the process dies later in the
//   engine's allocator or when it tears a machine down. So an answer's value is made in the
//   context the engine hands out at the moment of the answer: that of a script evaluated for
//   this purpose, whose result the engine has just made in its current context.
// - Contexts, values and replies are made, used and released on the main thread only.
// - A reply never answered is answered `undefined` by the engine when its last reference goes.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

namespace tarvok::shell_gtk {

class PageReplies {
 public:
  explicit PageReplies(WebKitWebView* view) : view_(view) {}
  ~PageReplies();
  PageReplies(const PageReplies&) = delete;
  PageReplies& operator=(const PageReplies&) = delete;

  // A call of the page; it is answered once with `answer`.
  void add(std::uint64_t id, WebKitScriptMessageReply* reply);
  // Resolves the page's promise of call `id` with `text`, as soon as the engine names its context.
  void answer(std::uint64_t id, std::string text);
  // The page is gone: nothing that waits is answered.
  void clear();

 private:
  static void on_context(GObject* view, GAsyncResult* result, gpointer self);
  void send_ready(JSCContext* context);

  WebKitWebView* view_;
  std::map<std::uint64_t, WebKitScriptMessageReply*> calls_;
  // Answered by the program, waiting for the engine's context.
  std::vector<std::pair<WebKitScriptMessageReply*, std::string>> ready_;
  GCancellable* asking_ = nullptr;  // the evaluation that fetches the context, while it runs
};

}  // namespace tarvok::shell_gtk
