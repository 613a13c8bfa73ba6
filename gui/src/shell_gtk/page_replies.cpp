#include "shell_gtk/page_replies.hpp"

#include "base/log.hpp"

namespace tarvok::shell_gtk {

namespace {

constexpr std::string_view kLogTarget = "tarvok_gui_lib";

}  // namespace

PageReplies::~PageReplies() {
  clear();
}

void PageReplies::add(std::uint64_t id, WebKitScriptMessageReply* reply) {
  calls_.emplace(id, webkit_script_message_reply_ref(reply));
}

void PageReplies::answer(std::uint64_t id, std::string text) {
  const auto found = calls_.find(id);
  if (found == calls_.end()) return;
  ready_.emplace_back(found->second, std::move(text));
  calls_.erase(found);
  if (asking_ != nullptr) return;
  asking_ = g_cancellable_new();
  webkit_web_view_evaluate_javascript(view_, "0", -1, nullptr, nullptr, asking_,
                                      &PageReplies::on_context, this);
}

void PageReplies::on_context(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);  // the replies it was for are gone, and maybe `data` with them
    return;
  }
  auto* self = static_cast<PageReplies*>(data);
  g_clear_object(&self->asking_);
  if (value == nullptr) {
    // No script ran: the page is going. Its calls get the engine's own undefined answer.
    log::warn(kLogTarget, "page answers dropped: {}", error->message);
    g_error_free(error);
    for (auto& [reply, text] : self->ready_) webkit_script_message_reply_unref(reply);
    self->ready_.clear();
    return;
  }
  self->send_ready(jsc_value_get_context(value));
  g_object_unref(value);
}

void PageReplies::send_ready(JSCContext* context) {
  for (auto& [reply, text] : std::exchange(ready_, {})) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    // The engine holds its own copy from here on: an installer listing can be megabytes.
    std::string().swap(text);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
  }
}

void PageReplies::clear() {
  if (asking_ != nullptr) {
    g_cancellable_cancel(asking_);
    g_clear_object(&asking_);
  }
  for (auto& [id, reply] : calls_) webkit_script_message_reply_unref(reply);
  calls_.clear();
  for (auto& [reply, text] : ready_) webkit_script_message_reply_unref(reply);
  ready_.clear();
}

}  // namespace tarvok::shell_gtk
