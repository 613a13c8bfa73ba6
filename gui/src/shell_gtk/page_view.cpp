/*
 * Wraps one WebKitGTK view that shows the embedded page from its own scheme, carries the page's
 * calls to the program and its answers and events back, and limits where the page may go. The
 * constructor wires an ephemeral context, the bridge script and message handler, settings and
 * signals; PageReplies holds answers and PageEvents batches events, and every answer flushes
 * waiting events first. When the web process ends, PageRestarts decides whether to reload; a
 * reload may first wait for file writes to go still, then a deadline gives up with a dialog if the
 * new page never calls. External file drops become page events, kept in drops_ while no page can
 * take them.
 */
#include "shell_gtk/page_view.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "shell/bridge_message.hpp"
#include "shell_gtk/bridge_script.hpp"
#include "shell_gtk/page_menu.hpp"

namespace tarvok::shell_gtk {

namespace {

constexpr std::string_view kLogTarget = "tarvok_gui_lib";
constexpr const char* kUriList = "text/uri-list";

// What the web process loads before the page: a folder beside the running program, built with it.
std::filesystem::path web_extensions_dir() {
  // Any failure, whether the link cannot be read or no such folder exists, yields an empty path,
  // and the context keeps its default.
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  auto dir = program.parent_path() / TARVOK_WEB_EXTENSIONS_NAME;
  return std::filesystem::is_directory(dir, error) ? dir : std::filesystem::path();
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Texts the page sees are JSON; a byte sequence that is not UTF-8 must not abort the dump.
std::string to_json_text(const nlohmann::ordered_json& value) {
  // Dumps compactly with no indent. The replace handler puts a replacement character in place of
  // bad bytes instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool offers_uri_list(GdkDragContext* context) {
  const GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
  // Targets are atoms stored as list pointers; any entry equal to text/uri-list is enough.
  for (GList* item = gdk_drag_context_list_targets(context); item != nullptr; item = item->next) {
    if (GDK_POINTER_TO_ATOM(item->data) == uri_list) return true;
  }
  return false;
}

// Drags that start outside our process; in-page drags stay with the page.
bool is_external_file_drag(GdkDragContext* context) {
  // A null source widget means the drag comes from another process.
  return gtk_drag_get_source_widget(context) == nullptr && offers_uri_list(context);
}

nlohmann::ordered_json position_json(gint x, gint y) {
  return {{"x", x}, {"y", y}};
}

// Log texts for each termination reason; the fallback covers values outside the listed cases.
std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "崩溃或被信号结束";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "超出内存限制";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "被本程序结束";
  }
  return "原因未知";
}

void show_page_lost(GtkWidget* view, std::string_view why) {
  GtkWidget* top = gtk_widget_get_toplevel(view);
  // The dialog is parented to the view's window when the view has a toplevel, and stands alone
  // otherwise; the response signal destroys it when it is closed.
  GtkWidget* dialog = gtk_message_dialog_new(
      gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
      GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", "页面无法显示");
  const std::string text =
      std::string(why) + "正在进行的签名会在后台完成，详情见日志；请退出并重新启动 Tarvok。";
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "关闭", GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(dialog), "Tarvok 页面无法显示");
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(dialog);
}

}  // namespace

bool is_own_page_url(std::string_view url) {
  // Requires the origin followed by '/', so a longer host that merely begins with the same text
  // does not count as the own page.
  return starts_with(url, std::string(kOrigin) + "/");
}

std::string_view content_type_for(std::string_view path) {
  // Chooses by the text after the last dot, case-sensitively: "/app.min.js" gives text/javascript,
  // while "/README" and "/x.HTML" get the octet-stream fallback.
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "json") return "application/json";
  if (ext == "woff2") return "font/woff2";
  if (ext == "ico") return "image/x-icon";
  return "application/octet-stream";
}

PageView::PageView(PageHooks hooks, PageOptions options)
    : hooks_(std::move(hooks)),
      options_(std::move(options)),
      restarts_(shell::PageRestarts::kGrace, options_.page_back_within) {
  // Ephemeral: nothing of the page (storage, caches) is left behind on disk.
  context_ = webkit_web_context_new_ephemeral();
  // A web extensions folder is set only when one exists beside the program.
  if (const auto extensions = web_extensions_dir(); !extensions.empty())
    webkit_web_context_set_web_extensions_directory(context_, extensions.c_str());
  // Every request on kScheme goes to on_scheme_request with this object as data.
  webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(),
                                         &PageView::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // The scheme counts as a secure origin and may take part in CORS requests, so the page served
  // from it is not treated as insecure or opaque.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());
  // Automation is turned on only when asked; each session that starts is then named and pointed at
  // this view.
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&PageView::on_automation_started),
                     this);
  }

  content_ = webkit_user_content_manager_new();
  const std::string allow = std::string(kOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  // The bridge script goes into the top frame at document start, and only on URLs matching the own
  // origin, so no other page receives it.
  WebKitUserScript* script = webkit_user_script_new(
      std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  const std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandler);
  // The detailed signal name limits the handler to messages for kBridgeHandler, and it is
  // connected before that handler is registered.
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(&PageView::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_, std::string(kBridgeHandler).c_str(), nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options_.developer_extras);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A form and a list need no composited layers, and where GL is drawn in software (no GPU, a
  // virtual or remote display) compositing them cost the page more CPU than all its own work.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", content_, "settings", settings,
                                       "is-controlled-by-automation",
                                       static_cast<gboolean>(options_.automation), nullptr));
  g_object_unref(settings);
  // ref_sink claims the floating reference, so this object owns the view alongside any container
  // it is later put in; the destructor drops it.
  g_object_ref_sink(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&PageView::on_decide_policy), this);
  limit_context_menu(view_);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(&PageView::on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(&PageView::on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&PageView::on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&PageView::on_drag_data_received), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&PageView::on_load_changed), this);
  // replies_ and events_ are made before the termination handler is connected, because that
  // handler uses both.
  replies_ = std::make_unique<PageReplies>(view_);
  events_ = std::make_unique<PageEvents>(view_);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(&PageView::on_web_process_terminated), this);
}

PageView::~PageView() {
  // Each pending timer would call into this object, so all are removed first, and held writes are
  // let go. Handlers carrying this pointer are cut before the last references drop.
  cancel_deferred_leave();
  if (restart_when_still_ != 0) g_source_remove(restart_when_still_);
  cancel_page_back_deadline();
  let_writes_go();
  // Replies go while the view still lives; clearing cancels the context evaluation that carries a
  // pointer to them.
  replies_.reset();
  events_.reset();
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(context_, this);
  g_object_unref(view_);
  g_object_unref(content_);
  g_object_unref(context_);
}

void PageView::load(std::string_view path) {
  // The path is kept so that a reload after the web process ends loads the same page.
  path_ = path;
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + path_).c_str());
}

void PageView::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                         gpointer data) {
  auto* self = static_cast<PageView*>(data);
  // The calls of the page that is gone are answered nowhere; their answers are dropped.
  self->replies_->clear();
  // Unsent events were meant for the ended page too. An earlier give-up deadline stops because the
  // next reload starts a new one.
  self->events_->drop();
  self->cancel_page_back_deadline();
  // restarts_ judges this end by its time and answers with one of the three actions handled below.
  switch (self->restarts_.ended(std::chrono::steady_clock::now())) {
    case shell::PageRestarts::Action::reload:
      log::warn(kLogTarget, "页面进程已结束（{}），重新加载页面", termination_reason(reason));
      self->restart_page();
      return;
    case shell::PageRestarts::Action::give_up:
      // The successor has reported itself, or it could not have ended here.
      log::error(kLogTarget, "页面进程再次结束（{}），不再重新加载页面",
                 termination_reason(reason));
      self->give_up("显示页面的进程在重新加载后立即再次结束。");
      return;
    case shell::PageRestarts::Action::ignore:
      return;
  }
}

void PageView::restart_page() {
  // Without a file-writes guard the page reloads at once. With one, writes are held and the reload
  // waits until none is in progress.
  if (!options_.file_writes) {
    load(path_);
    return;
  }
  // Writes that have begun finish; those that come wait until the page is back.
  if (!holding_writes_) options_.file_writes->hold();
  holding_writes_ = true;
  // The check runs immediately, and only a write still inside starts a 20 ms poll.
  // restart_when_still_ keeps a second poll from starting.
  if (restart_when_still_ == 0 && on_writes_still(this) == G_SOURCE_CONTINUE) {
    restart_when_still_ = g_timeout_add(20, &PageView::on_writes_still, this);
  }
}

gboolean PageView::on_writes_still(gpointer data) {
  auto* self = static_cast<PageView*>(data);
  // The poll keeps running while any write is inside. Then restarts_ notes the load time, so the
  // deadline counts from this load.
  if (self->options_.file_writes->inside() > 0) return G_SOURCE_CONTINUE;
  self->restart_when_still_ = 0;
  self->restarts_.loading(std::chrono::steady_clock::now());
  self->load(self->path_);
  // GLib's timers run on the same monotonic clock and never fire early.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(self->restarts_.deadline());
  self->page_back_deadline_ =
      g_timeout_add(static_cast<guint>(wait.count()), &PageView::on_page_back_deadline, self);
  return G_SOURCE_REMOVE;
}

gboolean PageView::on_page_back_deadline(gpointer data) {
  auto* self = static_cast<PageView*>(data);
  self->page_back_deadline_ = 0;
  // Gives up only if restarts_ agrees the page is overdue; a call from the reloaded page normally
  // cancels this timer before it fires.
  if (self->restarts_.overdue(std::chrono::steady_clock::now())) {
    log::error(kLogTarget, "重新加载的页面在 {} 秒内没有响应，不再等待页面",
               std::chrono::ceil<std::chrono::seconds>(self->restarts_.deadline()).count());
    self->give_up("重新加载的页面没有响应。");
  }
  return G_SOURCE_REMOVE;
}

void PageView::cancel_page_back_deadline() {
  if (page_back_deadline_ == 0) return;
  g_source_remove(page_back_deadline_);
  page_back_deadline_ = 0;
}

void PageView::give_up(std::string_view why) {
  // Stops waiting and reopens held writes so the program's work goes on, then tells the user with
  // a dialog.
  cancel_page_back_deadline();
  let_writes_go();
  show_page_lost(widget(), why);
}

void PageView::let_writes_go() {
  // Writes are reopened only if this view held them, so repeated calls do nothing.
  if (!holding_writes_) return;
  holding_writes_ = false;
  options_.file_writes->reopen();
}

void PageView::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<PageView*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  // An empty path or "/" maps to "/index.html". Only own-origin URLs are looked up, so any other
  // host on the scheme gets not-found.
  if (path.empty() || path == "/") path = "/index.html";
  std::optional<std::string> bytes;
  if (is_own_page_url(uri) && self->hooks_.load_asset) bytes = self->hooks_.load_asset(path);
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = bytes->size();
  // The bytes move to the heap and GBytes deletes them when the stream lets go, so the page file
  // is not copied and outlives this call.
  auto* owned = new std::string(std::move(*bytes));
  GBytes* data_bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data_bytes);
  g_bytes_unref(data_bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  const std::string_view content_type = content_type_for(path);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  const std::string& policy = self->options_.content_security_policy;
  // The policy header is added only to HTML responses, and only when a policy is configured.
  if (content_type == "text/html" && !policy.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request now holds what it needs, so the local references to the response and stream are
  // dropped.
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean PageView::on_message(WebKitUserContentManager*, JSCValue* message,
                              WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<PageView*>(data);
  PageCall call;
  // Each message gets a fresh id, and its reply is stored before any parsing, so every failure
  // path below answers through the same route.
  call.id = self->next_call_++;
  const gchar* uri = webkit_web_view_get_uri(self->view_);
  // The call records whether the view currently shows an own-origin URL; a null URI counts as not
  // local.
  call.local = uri != nullptr && is_own_page_url(uri);
  // The first call after a reload shows the page is back, so the give-up deadline stops and held
  // writes resume.
  if (self->restarts_.called(std::chrono::steady_clock::now())) {
    self->cancel_page_back_deadline();
    self->let_writes_go();
  }
  self->replies_->add(call.id, reply);

  if (!jsc_value_is_string(message)) {
    self->answer_error(call.id, "invalid bridge message");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(message);
  std::optional<shell::CallMessage> parsed = shell::parse_call_message(text);
  g_free(text);
  // A non-string, an unparsable message or one without a name all get the same error text;
  // argument errors carry their own.
  if (!parsed || !parsed->name) {
    self->answer_error(call.id, "invalid bridge message");
    return TRUE;
  }
  if (parsed->args_error) {
    self->answer_error(call.id, *parsed->args_error);
    return TRUE;
  }
  call.cmd = std::move(*parsed->name);
  call.args = std::move(parsed->args);
  // The router answers later through answer or answer_error with call.id.
  if (self->hooks_.invoke) {
    self->hooks_.invoke(std::move(call));
  } else {
    self->answer_error(call.id, "no command handler");
  }
  return TRUE;
}

void PageView::answer(std::uint64_t id, shell::Answer value) {
  // The value's text becomes the envelope in place: an installer listing can be megabytes.
  std::string envelope =
      std::move(value).take_text(nlohmann::ordered_json::error_handler_t::replace);
  // Value text [1,2] becomes {"ok":true,"value":[1,2]} by inserting and appending around it,
  // without building a second string.
  envelope.insert(0, R"({"ok":true,"value":)");
  envelope.push_back('}');
  // Waiting events are flushed first, so the page receives every event emitted before this answer
  // ahead of it.
  events_->flush();
  replies_->answer(id, std::move(envelope));
}

void PageView::answer_error(std::uint64_t id, std::string_view text) {
  events_->flush();
  // Errors keep the same flush-then-answer order; the JSON dump escapes the text.
  replies_->answer(id, to_json_text({{"ok", false}, {"error", std::string(text)}}));
}

void PageView::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // Both the name and the payload are dumped as JSON, so the name arrives quoted, as in
  // "shell:drag-over".
  events_->add(to_json_text(nlohmann::ordered_json(std::string(event))), to_json_text(payload));
}

gboolean PageView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  // Navigation is allowed only to own-origin URLs and about:blank, and new windows are always
  // refused. Other decision types return FALSE and get the engine's default.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string_view target = uri != nullptr ? uri : "";
      if (is_own_page_url(target) || target == "about:blank") {
        webkit_policy_decision_use(decision);
      } else {
        // Links leave through open_url; the view itself never shows another site or a file.
        log::info(kLogTarget, "navigation refused: {}", target);
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

void PageView::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer data) {
  auto* self = static_cast<PageView*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->options_.app_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Reads the version as major.minor.micro. Missing or non-numeric parts stay 0, so "2.5" gives
  // 2.5.0.
  std::sscanf(self->options_.app_version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major),
                                      static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&PageView::on_automation_create_view),
                   self);
}

WebKitWebView* PageView::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  // The session drives the one real view; it never gets a second window.
  return static_cast<PageView*>(data)->view_;
}

void PageView::cancel_deferred_leave() {
  if (deferred_leave_ != 0) {
    g_source_remove(deferred_leave_);
    deferred_leave_ = 0;
  }
}

gboolean PageView::on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                                  gpointer data) {
  auto* self = static_cast<PageView*>(data);
  // Only external file drags are taken here; returning FALSE leaves in-page drags to WebKit.
  if (!is_external_file_drag(context)) return FALSE;
  // A motion after a leave means the pointer came back, so the pending leave is cancelled.
  self->cancel_deferred_leave();
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  const bool entering = !self->drag_inside_;
  self->drag_inside_ = true;
  // The first motion of a drag is reported as enter and later ones as over. Paths stay empty
  // because they are known only at the drop.
  self->emit(entering ? "shell:drag-enter" : "shell:drag-over",
             {{"paths", nlohmann::ordered_json::array()}, {"position", position_json(x, y)}});
  return TRUE;
}

void PageView::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* self = static_cast<PageView*>(data);
  if (!is_external_file_drag(context)) return;
  // Stopping the emission keeps later handlers of the signal from seeing this external drag's
  // leave.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave right before a drop: only a leave that no drop follows is real.
  if (self->drag_inside_ && self->deferred_leave_ == 0) {
    // The leave waits for idle so that a drop arriving right after it can set drop_pending_ first;
    // deferred_leave_ allows only one at a time.
    self->deferred_leave_ = g_idle_add(&PageView::on_deferred_leave, self);
  }
}

gboolean PageView::on_deferred_leave(gpointer data) {
  auto* self = static_cast<PageView*>(data);
  self->deferred_leave_ = 0;
  // A leave is emitted only if the drag is still inside and no drop is under way.
  if (self->drag_inside_ && !self->drop_pending_) {
    self->drag_inside_ = false;
    self->emit("shell:drag-leave", nullptr);
  }
  return G_SOURCE_REMOVE;
}

gboolean PageView::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                gpointer data) {
  auto* self = static_cast<PageView*>(data);
  if (!is_external_file_drag(context)) return FALSE;
  self->cancel_deferred_leave();
  self->drop_pending_ = true;
  // Asks for the uri-list data. drop_pending_ marks the data that arrives next as this drop's,
  // unlike data WebKit asks for itself.
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  return TRUE;
}

void PageView::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                     GtkSelectionData* selection, guint, guint time,
                                     gpointer data) {
  auto* self = static_cast<PageView*>(data);
  if (!self->drop_pending_) return;  // WebKit's own request
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  self->drop_pending_ = false;
  self->drag_inside_ = false;
  nlohmann::ordered_json paths = nlohmann::ordered_json::array();
  // Each URI becomes a local file name; non-file URIs and names that are not UTF-8 are left out.
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
      gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
      if (path == nullptr) continue;  // not a local file
      if (g_utf8_validate(path, -1, nullptr)) {
        paths.push_back(path);
      } else {
        log::warn(kLogTarget, "dropped file name is not UTF-8, skipped");
      }
      g_free(path);
    }
    g_strfreev(uris);
  }
  // The drag succeeds only when at least one path remains, and the source is never asked to delete
  // anything.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  // With no usable file, the page sees the drag end as a leave.
  if (paths.empty()) {
    self->emit("shell:drag-leave", nullptr);
    return;
  }
  const std::size_t dropped = paths.size();
  // drops_ returns the event payload when the page can take it now; otherwise it keeps the files
  // for take_drops.
  if (std::optional<nlohmann::ordered_json> now =
          self->drops_.drop(std::move(paths), position_json(x, y))) {
    self->emit("shell:drag-drop", *now);
  } else {
    log::info(kLogTarget, "页面尚未就绪，拖入的 {} 个文件先保留，页面就绪后交给它", dropped);
    // The drag is over for a page that saw it begin.
    self->emit("shell:drag-leave", nullptr);
  }
}

void PageView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has no listener yet, whatever the one before it took.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<PageView*>(data)->drops_.page_loading();
}

void PageView::take_drops() {
  // Emits the files held while the page was not ready, if drops_ has any, as an ordinary drop
  // event.
  if (std::optional<nlohmann::ordered_json> held = drops_.take()) {
    log::info(kLogTarget, "页面已就绪，交给它先前拖入的 {} 个文件", (*held)["paths"].size());
    emit("shell:drag-drop", *held);
  }
}

}  // namespace tarvok::shell_gtk
