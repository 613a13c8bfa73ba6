/*
 * Runs the shell on GTK with a single window that hosts the page view; the constructing thread is
 * taken as the UI thread. Public calls may come from any thread: on_ui runs their work inline on
 * the UI thread or posts it to the UI queue and blocks for the result, and the queue's wakeup
 * schedules a GLib idle source that drains it. Page commands go to the router, whose answers
 * return to the page by call id through that same queue. Window signals become WindowEvents for
 * one handler, and destroying the window or request_exit ends gtk_main.
 */
#include "shell_gtk/gtk_shell.hpp"

#include <future>
#include <utility>

#include "shell_gtk/x11_display.hpp"

#include "base/log.hpp"
#include "shell_gtk/splash_window.hpp"

namespace tarvok::shell_gtk {

namespace {

constexpr std::string_view kLogTarget = "tarvok_gui_lib";

Error no_window(std::string_view label) {
  return Error("no window with the label \"" + std::string(label) + "\"");
}

}  // namespace

GtkShell::GtkShell(WindowSetup window, PageOptions page_options,
                   std::function<std::optional<std::string>(std::string_view)> load_asset)
    : setup_(std::move(window)),
      page_options_(std::move(page_options)),
      load_asset_(std::move(load_asset)),
      ui_thread_(std::this_thread::get_id()) {
  // Each wakeup adds one default-priority idle callback that drains the whole queue, jobs posted
  // meanwhile included, and then removes itself.
  queue_.set_wakeup([this] {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->queue_.drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  });
}

GtkShell::~GtkShell() {
  queue_.close();
  queue_.set_wakeup(nullptr);
}

template <typename T, typename F>
Result<T> GtkShell::on_ui(F fn) const {
  // On the UI thread the work runs inline, since posting and then waiting there would block the
  // very thread that drains the queue.
  if (on_ui_thread()) return fn();
  // The promise sits in a shared_ptr because std::function needs a copyable callable and a promise
  // is move-only.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  std::future<Result<T>> future = promise->get_future();
  // The UI thread never waits on a worker, so a worker may wait on it.
  if (!queue_.post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); })) {
    return tl::unexpected(Error("the window shell has ended"));
  }
  // Blocks until a drain runs the job; run drains once more after closing, so a job already queued
  // still answers.
  return future.get();
}

Status GtkShell::check_label(std::string_view label) const {
  // There is one window: any label fails once it is destroyed (window_ is null), and while it
  // lives only setup_.label passes, so with the label "main" a call for "settings" fails.
  if (window_ == nullptr || label != setup_.label) return tl::unexpected(no_window(label));
  return {};
}

void GtkShell::build(PageRouter router) {
  router_ = std::move(router);
  PageHooks hooks;
  hooks.load_asset = load_asset_;
  // Each page call becomes a command call; with no router set it is answered at once with the
  // unknown-command error. After the window is destroyed the caller carries an empty label.
  hooks.invoke = [this](PageCall page_call) {
    shell::CommandCall call;
    call.name = std::move(page_call.cmd);
    call.args = std::move(page_call.args);
    call.caller = shell::Caller{page_call.local, window_ != nullptr ? setup_.label : ""};
    const std::uint64_t id = page_call.id;
    // The router answers through the UI queue, behind the events the command emitted first.
    auto deliver = [this, id](Result<shell::Answer> reply) { answer(id, std::move(reply)); };
    if (router_) {
      router_(call, std::move(deliver));
    } else {
      deliver(tl::unexpected(Error(shell::unknown_command_text(call.name))));
    }
  };
  page_ = std::make_unique<PageView>(std::move(hooks), page_options_);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, setup_.title.c_str());
  gtk_window_set_default_size(window, setup_.width, setup_.height);
  gtk_window_set_resizable(window, setup_.resizable);
  // Minimum size hints are set only when both sides are positive; a zero or negative on either
  // side leaves no minimum.
  if (setup_.min_width > 0 && setup_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = setup_.min_width;
    hints.min_height = setup_.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (setup_.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // The icon is used only when the buffer holds exactly width × height × 4 bytes, e.g. 1024 for 16
  // × 16; any other size, or an empty buffer, leaves the default icon.
  if (!setup_.icon.rgba.empty() &&
      setup_.icon.rgba.size() == std::size_t{setup_.icon.width} * setup_.icon.height * 4) {
    // The pixbuf wraps setup_'s bytes without copying and frees nothing, so that buffer must stay
    // unchanged while the icon is in use; the window keeps its own reference after the unref
    // below.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(
        setup_.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(setup_.icon.width),
        static_cast<int>(setup_.icon.height), static_cast<int>(setup_.icon.width * 4), nullptr,
        nullptr);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), page_->widget());
  gtk_widget_show(page_->widget());
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::on_window_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkShell::on_window_state), this);
  // Keys reach the window before its focused child; pointer input goes to the web view first,
  // which takes it, so both are watched.
  for (GtkWidget* widget : {window_, page_->widget()}) {
    for (const char* signal : {"key-press-event", "button-press-event", "scroll-event"}) {
      g_signal_connect(widget, signal, G_CALLBACK(&GtkShell::on_input), this);
    }
  }
  // The centred position is resolved at realize; it must be readable before the first show.
  gtk_widget_realize(window_);
  page_->load(setup_.page.empty() ? "/index.html" : setup_.page);
  if (setup_.visible) gtk_widget_show(window_);
}

int GtkShell::run() {
  // When exit was requested before the loop started, gtk_main is skipped altogether.
  if (!exit_requested_) gtk_main();
  // Closing before draining makes later posts fail at once, while jobs already queued, such as
  // those of callers blocked in on_ui, still run.
  queue_.close();
  queue_.drain();  // waiting callers get their answers
  return exit_status_;
}

gboolean GtkShell::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  shell::WindowEvent event(self->setup_.label, shell::WindowEventKind::CloseRequested);
  if (self->window_event_handler_) self->window_event_handler_(event);
  // TRUE stops GTK from destroying the window; with no handler, or one that does not prevent it,
  // the close goes ahead and the destroy signal follows.
  return event.close_prevented() ? TRUE : FALSE;
}

void GtkShell::window_event(shell::WindowEventKind kind) {
  shell::WindowEvent event(setup_.label, kind);
  if (window_event_handler_) window_event_handler_(event);
}

gboolean GtkShell::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShell*>(data)->window_event(shell::WindowEventKind::Focused);
  return FALSE;
}

gboolean GtkShell::on_input(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkShell*>(data)->window_event(shell::WindowEventKind::Input);
  return FALSE;  // the input goes on to the page
}

gboolean GtkShell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  // Only a change of the iconified bit to clear counts: restoring from the task bar reports
  // Focused, while minimizing or any other state change reports nothing.
  const bool restored = (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0 &&
                        (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) == 0;
  if (restored) static_cast<GtkShell*>(data)->window_event(shell::WindowEventKind::Focused);
  return FALSE;
}

void GtkShell::on_window_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // Cleared first so every later window call fails its label check instead of touching a destroyed
  // widget.
  self->window_ = nullptr;
  // The only window is gone: the application ends.
  self->request_exit(0);
}

void GtkShell::answer(std::uint64_t id, Result<shell::Answer> reply) {
  // An answer arriving after the page is gone is dropped; a failure reaches the page as its error
  // text alone.
  if (!page_) return;
  if (reply) {
    page_->answer(id, std::move(*reply));
  } else {
    page_->answer_error(id, reply.error().text());
  }
}

bool GtkShell::post(std::function<void()> job) {
  return queue_.post(std::move(job));
}

bool GtkShell::on_ui_thread() const {
  return std::this_thread::get_id() == ui_thread_;
}

void GtkShell::emit(std::string event, nlohmann::ordered_json payload) {
  // Posted even from the UI thread, so the event keeps its place behind answers and jobs already
  // queued.
  queue_.post([this, event = std::move(event), payload = std::move(payload)] {
    if (page_) page_->emit(event, payload);
  });
}

std::vector<std::string> GtkShell::window_labels() const {
  auto labels = on_ui<std::vector<std::string>>([this]() -> Result<std::vector<std::string>> {
    if (window_ == nullptr) return std::vector<std::string>{};
    return std::vector<std::string>{setup_.label};
  });
  return labels ? *labels : std::vector<std::string>{};
}

bool GtkShell::has_window(std::string_view label) const {
  return on_ui<bool>([this, label]() -> Result<bool> { return check_label(label).has_value(); })
      .value_or(false);
}

Status GtkShell::show(std::string_view label) {
  return on_ui<void>([this, label]() -> Status {
    TRY(check_label(label));
    gtk_widget_show(window_);
    return {};
  });
}

Status GtkShell::hide(std::string_view label) {
  return on_ui<void>([this, label]() -> Status {
    TRY(check_label(label));
    gtk_widget_hide(window_);
    return {};
  });
}

Status GtkShell::minimize(std::string_view label) {
  return on_ui<void>([this, label]() -> Status {
    TRY(check_label(label));
    // Shown first, so a hidden window ends up minimized rather than staying hidden.
    gtk_widget_show(window_);
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  });
}

Status GtkShell::set_focus(std::string_view label) {
  return on_ui<void>([this, label]() -> Status {
    TRY(check_label(label));
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    return {};
  });
}

Status GtkShell::take_drops(std::string_view label) {
  return on_ui<void>([this, label]() -> Status {
    TRY(check_label(label));
    if (page_) page_->take_drops();
    return {};
  });
}

Result<bool> GtkShell::is_visible(std::string_view label) const {
  return on_ui<bool>([this, label]() -> Result<bool> {
    TRY(check_label(label));
    return gtk_widget_get_visible(window_) != FALSE;
  });
}

Result<bool> GtkShell::is_focused(std::string_view label) const {
  return on_ui<bool>([this, label]() -> Result<bool> {
    TRY(check_label(label));
    return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
  });
}

Result<shell::Position> GtkShell::outer_position(std::string_view label) const {
  return on_ui<shell::Position>([this, label]() -> Result<shell::Position> {
    TRY(check_label(label));
    // Only X11 lets a program place its windows; elsewhere there is no position to keep.
    if (!is_x11_display(gtk_widget_get_display(window_))) {
      return tl::unexpected(Error("window positions are not available on this display"));
    }
    gint x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    // GTK reports logical pixels; scaling gives physical ones, e.g. (100, 50) at scale 2 becomes
    // (200, 100).
    const gint scale = gtk_widget_get_scale_factor(window_);
    return shell::Position{x * scale, y * scale};
  });
}

Status GtkShell::set_outer_position(std::string_view label, shell::Position position) {
  return on_ui<void>([this, label, position]() -> Status {
    TRY(check_label(label));
    if (!is_x11_display(gtk_widget_get_display(window_))) {
      return tl::unexpected(Error("window positions are not available on this display"));
    }
    const gint scale = gtk_widget_get_scale_factor(window_);
    // Physical pixels are divided back with integer division, so at scale 2 a request for (201,
    // 101) moves to (100, 50) and reads back as (200, 100).
    gtk_window_move(GTK_WINDOW(window_), position.x / scale, position.y / scale);
    gdk_display_flush(gtk_widget_get_display(window_));
    return {};
  });
}

Result<std::string> GtkShell::title(std::string_view label) const {
  return on_ui<std::string>([this, label]() -> Result<std::string> {
    TRY(check_label(label));
    const gchar* text = gtk_window_get_title(GTK_WINDOW(window_));
    return std::string(text != nullptr ? text : "");
  });
}

Status GtkShell::set_title(std::string_view label, std::string title) {
  return on_ui<void>([this, label, title = std::move(title)]() -> Status {
    TRY(check_label(label));
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    return {};
  });
}

void GtkShell::set_window_event_handler(std::function<void(shell::WindowEvent&)> handler) {
  (void)on_ui<void>([this, handler = std::move(handler)]() mutable -> Status {
    window_event_handler_ = std::move(handler);
    return {};
  });
}

Status GtkShell::create_tray(shell::TrayIconSetup setup) {
  return on_ui<void>([this, setup = std::move(setup)]() mutable -> Status {
    // A taken id fails before anything is built; a failure of TrayIndicator::create is returned as
    // it is and adds nothing.
    if (trays_.contains(setup.id)) {
      return tl::unexpected(Error("a tray icon with the id \"" + setup.id + "\" exists"));
    }
    std::vector<TrayMenuEntry> menu;
    for (const shell::TrayMenuItem& item : setup.menu) {
      menu.push_back({item.id, item.text, item.enabled});
    }
    TrayPicture picture{std::move(setup.rgba), setup.width, setup.height};
    TRY_ASSIGN(auto tray, TrayIndicator::create(setup.id, picture, setup.tooltip, menu,
                                                std::move(setup.on_menu)));
    trays_.emplace(setup.id, std::move(tray));
    return {};
  });
}

bool GtkShell::has_tray(std::string_view id) const {
  return on_ui<bool>([this, id]() -> Result<bool> { return trays_.contains(id); }).value_or(false);
}

bool GtkShell::remove_tray(std::string_view id) {
  return on_ui<bool>([this, id]() -> Result<bool> {
           const auto found = trays_.find(id);
           if (found == trays_.end()) return false;
           // Not inside the handler of its own menu: the menu is destroyed a turn later.
           auto* tray = found->second.release();
           // Erased from the map now, so has_tray is false at once and the id can be used again
           // while the icon waits for deletion.
           trays_.erase(found);
           g_idle_add(
               [](gpointer p) -> gboolean {
                 delete static_cast<TrayIndicator*>(p);
                 return G_SOURCE_REMOVE;
               },
               tray);
           return true;
         })
      .value_or(false);
}

void GtkShell::close_splash() {
  close_splash_window();
}

void GtkShell::request_exit(int status) {
  // The first request that reaches the UI thread wins and later statuses are ignored; with the
  // loop not yet running only the flag is set, and run then skips gtk_main.
  const bool posted = queue_.post([this, status] {
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_status_ = status;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
  // Once the queue is closed the request is dropped and only logged.
  if (!posted) log::debug(kLogTarget, "exit requested after the event loop ended");
}

}  // namespace tarvok::shell_gtk
