#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "shell/bridge_call.hpp"
#include "shell/drop_hold.hpp"
#include "shell/page_restarts.hpp"
#include "shell_gtk/page_events.hpp"
#include "shell_gtk/page_replies.hpp"
#include "sign/entry_gate.hpp"

namespace tarvok::shell_gtk {

// The scheme our page is served under, and its one origin.
inline constexpr std::string_view kScheme = "tarvok";
inline constexpr std::string_view kOrigin = "tarvok://localhost";

// True for a URL of our own page; only these get the bridge and may navigate.
bool is_own_page_url(std::string_view url);
// Content type of an embedded file by its extension.
std::string_view content_type_for(std::string_view path);

struct PageCall {
  std::uint64_t id = 0;  // answer with PageView::answer
  std::string cmd;
  nlohmann::ordered_json args;
  bool local = false;  // sent by our own page under our scheme
};

struct PageHooks {
  // Uncompressed bytes of an embedded file ("/index.html", "/assets/…"), or nothing.
  std::function<std::optional<std::string>(std::string_view path)> load_asset;
  // A call of `window.__TARVOK__.invoke`; every call must be answered once.
  std::function<void(PageCall call)> invoke;
};

struct PageOptions {
  bool developer_extras = false;
  bool automation = false;  // WebDriver may drive this view
  std::string app_name;     // reported to WebDriver sessions
  std::string app_version;
  std::string content_security_policy;  // sent with every HTML document; empty for none
  // The gate of the file writes. The engine ends the whole program when a web process it started
  // dies before it has reported itself, which no call of ours can catch; so while the page's
  // successor starts no file write runs, and none is cut halfway if that happens.
  std::shared_ptr<EntryGate> file_writes;
  // How long a reloaded page may take to its first call before it is given up and the held
  // writes go on.
  std::chrono::steady_clock::duration page_back_within = shell::PageRestarts::kDeadline;
};

// One web view showing our page, with the bridge, the navigation lock and file drops.
// GTK thread only.
class PageView {
 public:
  PageView(PageHooks hooks, PageOptions options);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  // A path of the embedded files, e.g. "/index.html". Loaded again when the web process ends,
  // unless the page ends again before it is back or soon after: then a message says it is gone.
  void load(std::string_view path);

  void emit(std::string_view event, const nlohmann::ordered_json& payload);
  // Resolves (value) or rejects (text) the page's promise of one call.
  void answer(std::uint64_t id, shell::Answer value);
  void answer_error(std::uint64_t id, std::string_view text);
  // The page takes file drops from now on: those made since its document began reach it now.
  void take_drops();

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time,
                                 gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time,
                               gpointer self);
  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint x, gint y,
                                    GtkSelectionData* data, guint info, guint time, gpointer self);
  static gboolean on_deferred_leave(gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static gboolean on_writes_still(gpointer self);
  static gboolean on_page_back_deadline(gpointer self);
  void restart_page();
  void give_up(std::string_view why);
  void let_writes_go();
  void cancel_page_back_deadline();

  void cancel_deferred_leave();

  PageHooks hooks_;
  PageOptions options_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string path_;
  shell::PageRestarts restarts_;
  bool holding_writes_ = false;
  guint restart_when_still_ = 0;
  guint page_back_deadline_ = 0;
  std::uint64_t next_call_ = 1;
  std::unique_ptr<PageReplies> replies_;
  std::unique_ptr<PageEvents> events_;
  // External file drag over the view.
  bool drag_inside_ = false;
  bool drop_pending_ = false;
  guint deferred_leave_ = 0;
  shell::DropHold drops_;
};

}  // namespace tarvok::shell_gtk
