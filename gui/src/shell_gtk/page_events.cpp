/*
 * Gathers event scripts into one string and sends them to the view as a single evaluation. It
 * sends 50 ms after the first waiting event, or at once when the text reaches 1 MiB.
 */
#include "shell_gtk/page_events.hpp"

#include "shell_gtk/bridge_script.hpp"

namespace tarvok::shell_gtk {

namespace {

// A burst this large goes at once rather than waiting in memory.
constexpr std::size_t kSendAtBytes = std::size_t{1} << 20;

}  // namespace

PageEvents::~PageEvents() {
  stop_due();
}

// Only the first event of a batch starts the timer; later events join the same string until the
// timer fires or the size limit flushes it.
void PageEvents::add(std::string_view event_json, std::string_view payload_json) {
  script_.append(emit_script(event_json, payload_json));
  if (script_.size() >= kSendAtBytes) {
    flush();
  } else if (due_ == 0) {
    due_ = g_timeout_add(static_cast<guint>(kGatherFor.count()), &PageEvents::on_due, this);
  }
}

void PageEvents::flush() {
  stop_due();
  if (script_.empty()) return;
  webkit_web_view_evaluate_javascript(view_, script_.c_str(), static_cast<gssize>(script_.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  script_.clear();
}

void PageEvents::drop() {
  stop_due();
  script_.clear();
}

void PageEvents::stop_due() {
  if (due_ != 0) g_source_remove(due_);
  due_ = 0;
}

gboolean PageEvents::on_due(gpointer data) {
  auto* self = static_cast<PageEvents*>(data);
  // due_ is zeroed before flush so that stop_due does not remove the source that is already ending
  // by returning G_SOURCE_REMOVE.
  self->due_ = 0;
  self->flush();
  return G_SOURCE_REMOVE;
}

}  // namespace tarvok::shell_gtk
