#pragma once

// The program's events on their way to the page, sent a few at a time. Each script the view runs
// is a message to the web process and a task there; a run of 200 files sends over a thousand
// events, and one script per event cost the page more than the signing cost the program.

#include <chrono>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace tarvok::shell_gtk {

class PageEvents {
 public:
  // How long an event may wait for others to go with it.
  static constexpr std::chrono::milliseconds kGatherFor{50};

  explicit PageEvents(WebKitWebView* view) : view_(view) {}
  ~PageEvents();
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;

  // Queues one event (both JSON texts) behind those already waiting.
  void add(std::string_view event_json, std::string_view payload_json);
  // Sends what waits now: anything else the page is sent must come after the events before it.
  void flush();
  // The page is gone: what waits was for it.
  void drop();

 private:
  static gboolean on_due(gpointer self);
  void stop_due();

  WebKitWebView* view_;
  std::string script_;
  guint due_ = 0;
};

}  // namespace tarvok::shell_gtk
