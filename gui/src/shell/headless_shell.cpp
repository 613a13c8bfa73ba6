/*
 * Runs a windowless shell in which a UI thread drains a job queue, while the windows, tray icons,
 * splash flag and recorded events live in plain state behind one mutex. Commands and the simulate_
 * calls post jobs, so their effects run in posting order on the UI thread. Callers read the state
 * back through the accessors and use sync to wait for jobs posted earlier. The loop ends once an
 * exit is requested and the queue is empty, then flushes every settings store and wakes
 * wait_for_exit.
 */
#include "shell/headless_shell.hpp"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "shell/settings_store.hpp"

namespace tarvok::shell {
namespace {

Error no_window(std::string_view label) {
  return Error(fmt::format("window not found: {}", label));
}

}  // namespace

HeadlessShell::HeadlessShell(Options options, const rt::StartThread& start)
    : windows_(std::move(options.windows)),
      tray_available_(options.tray_available),
      splash_open_(options.splash_shown) {
  // If the thread cannot start, the shell is born already exited with status 1 and a closed queue,
  // so wait_for_exit returns at once.
  auto thread = start([this] { ui_loop(); });
  if (thread) {
    ui_thread_ = std::move(*thread);
    return;
  }
  start_failure_ = thread.error().text();
  queue_.close();
  exit_requested_ = 1;
  exited_ = true;
}

HeadlessShell::~HeadlessShell() {
  // Has no effect when an exit was already requested; otherwise it also wakes the loop, so the
  // join below can finish.
  request_exit(0);
  if (ui_thread_.joinable()) ui_thread_.join();
}

void HeadlessShell::ui_loop() {
  for (;;) {
    if (!queue_.wait()) break;
    queue_.drain();
    bool leaving = false;
    {
      std::lock_guard lock(state_mutex_);
      leaving = exit_requested_.has_value();
    }
    // What was posted before the exit (a reply to the command that asked for it, say) still
    // reaches the page; later posts are dropped.
    if (leaving && queue_.empty()) {
      // Closing and then draining once more runs any job that slipped in between the empty check
      // and the close.
      queue_.close();
      queue_.drain();
      break;
    }
  }
  // Stores are flushed only after the last job has run, so edits made by those jobs are written
  // too.
  SettingsStore::flush_all();
  {
    std::lock_guard lock(state_mutex_);
    exited_ = true;
  }
  exit_cv_.notify_all();
}

bool HeadlessShell::post(std::function<void()> job) {
  return queue_.post(std::move(job));
}

bool HeadlessShell::on_ui_thread() const {
  return std::this_thread::get_id() == ui_thread_.get_id();
}

void HeadlessShell::emit(std::string event, nlohmann::ordered_json payload) {
  // Recording is posted instead of done here, so an event lands in order behind jobs posted before
  // it, and the sink runs on the UI thread.
  post([this, e = EmittedEvent{std::move(event), std::move(payload)}]() mutable {
    record_event(std::move(e));
  });
}

void HeadlessShell::record_event(EmittedEvent event) {
  std::function<void(const EmittedEvent&)> sink;
  {
    std::lock_guard lock(state_mutex_);
    // The sink is copied under the lock and called after the lock is released, so a sink that
    // calls a locking accessor such as events() does not run while the lock is held.
    events_.push_back(event);
    sink = event_sink_;
  }
  if (sink) sink(event);
}

// Callers must already hold state_mutex_. The pointer is usable only while they hold it, because
// closing a window erases it from windows_.
HeadlessWindow* HeadlessShell::find_locked(std::string_view label) {
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const HeadlessWindow& w) { return w.label == label; });
  return it == windows_.end() ? nullptr : &*it;
}

const HeadlessWindow* HeadlessShell::find_locked(std::string_view label) const {
  // The const overload reuses the mutable search and never writes through the pointer.
  return const_cast<HeadlessShell*>(this)->find_locked(label);
}

Status HeadlessShell::with_window(std::string_view label,
                                  const std::function<void(HeadlessWindow&)>& change) {
  std::lock_guard lock(state_mutex_);
  HeadlessWindow* w = find_locked(label);
  if (w == nullptr) return fail(no_window(label));
  change(*w);
  return {};
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(state_mutex_);
  std::vector<std::string> out;
  for (const HeadlessWindow& w : windows_) out.push_back(w.label);
  return out;
}

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard lock(state_mutex_);
  return find_locked(label) != nullptr;
}

Status HeadlessShell::show(std::string_view label) {
  return with_window(label, [](HeadlessWindow& w) {
    w.visible = true;
    w.minimized = false;
  });
}

Status HeadlessShell::hide(std::string_view label) {
  return with_window(label, [](HeadlessWindow& w) {
    w.visible = false;
    w.focused = false;
  });
}

Status HeadlessShell::minimize(std::string_view label) {
  return with_window(label, [](HeadlessWindow& w) {
    w.minimized = true;
    w.focused = false;
  });
}

Status HeadlessShell::set_focus(std::string_view label) {
  std::lock_guard lock(state_mutex_);
  if (find_locked(label) == nullptr) return fail(no_window(label));
  // Exactly one window ends up focused: the named one gains focus and every other loses it.
  for (HeadlessWindow& w : windows_) w.focused = w.label == label;
  return {};
}

Status HeadlessShell::take_drops(std::string_view label) {
  std::lock_guard lock(state_mutex_);
  // The page of a headless window is the test itself: every drop reaches it as it is made.
  if (find_locked(label) == nullptr) return fail(no_window(label));
  return {};
}

Result<bool> HeadlessShell::is_visible(std::string_view label) const {
  std::lock_guard lock(state_mutex_);
  const HeadlessWindow* w = find_locked(label);
  if (w == nullptr) return fail(no_window(label));
  return w->visible;
}

Result<bool> HeadlessShell::is_focused(std::string_view label) const {
  std::lock_guard lock(state_mutex_);
  const HeadlessWindow* w = find_locked(label);
  if (w == nullptr) return fail(no_window(label));
  return w->focused;
}

Result<Position> HeadlessShell::outer_position(std::string_view label) const {
  std::lock_guard lock(state_mutex_);
  const HeadlessWindow* w = find_locked(label);
  if (w == nullptr) return fail(no_window(label));
  return w->position;
}

Status HeadlessShell::set_outer_position(std::string_view label, Position position) {
  return with_window(label, [&](HeadlessWindow& w) { w.position = position; });
}

Result<std::string> HeadlessShell::title(std::string_view label) const {
  std::lock_guard lock(state_mutex_);
  const HeadlessWindow* w = find_locked(label);
  if (w == nullptr) return fail(no_window(label));
  return w->title;
}

Status HeadlessShell::set_title(std::string_view label, std::string title) {
  return with_window(label, [&](HeadlessWindow& w) { w.title = std::move(title); });
}

void HeadlessShell::set_window_event_handler(std::function<void(WindowEvent&)> handler) {
  std::lock_guard lock(state_mutex_);
  window_handler_ = std::move(handler);
}

Status HeadlessShell::create_tray(TrayIconSetup setup) {
  std::lock_guard lock(state_mutex_);
  if (!tray_available_) return fail("no system tray is available");
  // The id is copied before setup is moved into the map, since the move may leave setup.id empty.
  if (trays_.contains(setup.id)) return fail(fmt::format("tray icon {} exists already", setup.id));
  std::string id = setup.id;
  trays_.emplace(std::move(id), std::move(setup));
  return {};
}

bool HeadlessShell::has_tray(std::string_view id) const {
  std::lock_guard lock(state_mutex_);
  return trays_.find(id) != trays_.end();
}

bool HeadlessShell::remove_tray(std::string_view id) {
  std::lock_guard lock(state_mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return false;
  trays_.erase(it);
  return true;
}

void HeadlessShell::close_splash() {
  std::lock_guard lock(state_mutex_);
  // Every call is counted, even when the splash is already closed.
  ++splash_close_requests_;
  splash_open_ = false;
}

void HeadlessShell::request_exit(int status) {
  {
    std::lock_guard lock(state_mutex_);
    // Only the first request sets the status; later ones, including the destructor's 0, are
    // ignored.
    if (exit_requested_) return;
    exit_requested_ = status;
  }
  // Wakes the loop so it notices the request.
  post([] {});
}

std::optional<WindowEvent> HeadlessShell::deliver_window_event(const std::string& label,
                                                               WindowEventKind kind) {
  std::function<void(WindowEvent&)> handler;
  {
    std::lock_guard lock(state_mutex_);
    // Returns nothing for an unknown window, so the simulate_ callers skip it. The handler is
    // called outside the lock and may change the event, for example by preventing a close.
    if (find_locked(label) == nullptr) return std::nullopt;
    handler = window_handler_;
  }
  WindowEvent event(label, kind);
  if (handler) handler(event);
  return event;
}

void HeadlessShell::simulate_focus(std::string label) {
  post([this, label = std::move(label)] {
    (void)deliver_window_event(label, WindowEventKind::Focused);
  });
}

void HeadlessShell::simulate_input(std::string label) {
  post([this, label = std::move(label)] {
    (void)deliver_window_event(label, WindowEventKind::Input);
  });
}

void HeadlessShell::simulate_close_request(std::string label) {
  post([this, label = std::move(label)] {
    std::optional<WindowEvent> event = deliver_window_event(label, WindowEventKind::CloseRequested);
    // A prevented close, or an unknown window, leaves the window list unchanged.
    if (!event || event->close_prevented()) return;
    bool last = false;
    {
      std::lock_guard lock(state_mutex_);
      std::erase_if(windows_, [&](const HeadlessWindow& w) { return w.label == label; });
      last = windows_.empty();
    }
    // Closing the last window requests exit with status 0.
    if (last) request_exit(0);
  });
}

void HeadlessShell::simulate_tray_menu(std::string tray_id, std::string item_id) {
  post([this, tray_id = std::move(tray_id), item_id = std::move(item_id)] {
    // The menu callback is copied under the lock and run outside it; an unknown tray id is skipped
    // silently.
    std::function<void(const std::string&)> on_menu;
    {
      std::lock_guard lock(state_mutex_);
      auto it = trays_.find(tray_id);
      if (it == trays_.end()) return;
      on_menu = it->second.on_menu;
    }
    if (on_menu) on_menu(item_id);
  });
}

void HeadlessShell::simulate_tray_event(std::string tray_id, TrayEvent event) {
  post([this, tray_id = std::move(tray_id), event] {
    std::function<void(const TrayEvent&)> on_event;
    {
      std::lock_guard lock(state_mutex_);
      auto it = trays_.find(tray_id);
      if (it == trays_.end()) return;
      on_event = it->second.on_event;
    }
    if (on_event) on_event(event);
  });
}

void HeadlessShell::simulate_drop(std::string label, std::vector<std::string> paths) {
  post([this, label = std::move(label), paths = std::move(paths)] {
    // The whole drag sequence is recorded at once at position (0, 0), with nothing held, which
    // fits take_drops doing nothing here.
    if (!has_window(label)) return;
    nlohmann::ordered_json position = {{"x", 0}, {"y", 0}};
    record_event({"shell:drag-enter", {{"paths", paths}, {"position", position}}});
    record_event({"shell:drag-over", {{"position", position}}});
    record_event({"shell:drag-drop", {{"paths", paths}, {"position", position}}});
  });
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(state_mutex_);
  return events_;
}

void HeadlessShell::set_event_sink(std::function<void(const EmittedEvent&)> sink) {
  std::lock_guard lock(state_mutex_);
  event_sink_ = std::move(sink);
}

std::optional<HeadlessWindow> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(state_mutex_);
  const HeadlessWindow* w = find_locked(label);
  if (w == nullptr) return std::nullopt;
  return *w;
}

std::optional<TrayIconSetup> HeadlessShell::tray(std::string_view id) const {
  std::lock_guard lock(state_mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

bool HeadlessShell::splash_open() const {
  std::lock_guard lock(state_mutex_);
  return splash_open_;
}

std::size_t HeadlessShell::splash_close_requests() const {
  std::lock_guard lock(state_mutex_);
  return splash_close_requests_;
}

void HeadlessShell::sync() {
  // Waiting here would block the very thread that has to run the job, so on the UI thread it
  // returns at once.
  if (on_ui_thread()) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> waited = done->get_future();
  // When post reports failure, no job will run, so it returns without waiting.
  if (!post([done] { done->set_value(); })) return;
  waited.wait();
}

int HeadlessShell::wait_for_exit() {
  std::unique_lock lock(state_mutex_);
  exit_cv_.wait(lock, [&] { return exited_; });
  // A shell whose loop ended without an exit request reports 0.
  return exit_requested_.value_or(0);
}

std::optional<int> HeadlessShell::exit_status() const {
  std::lock_guard lock(state_mutex_);
  // Null while the UI loop still runs.
  if (!exited_) return std::nullopt;
  return exit_requested_;
}

}  // namespace tarvok::shell
