/*
 * Replaces the view's right-click menu each time it opens, keeping only editing items labelled in
 * the interface's language.
 */
#include "shell_gtk/page_menu.hpp"

namespace tarvok::shell_gtk {

namespace {

void add(WebKitContextMenu* menu, WebKitContextMenuAction action, const char* label) {
  webkit_context_menu_append(
      menu, webkit_context_menu_item_new_from_stock_action_with_label(action, label));
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer) {
  // The engine's items are cleared first. An editable spot gets cut, copy and paste, and selected
  // text gets copy. Anything else is left with an empty menu, which is then suppressed.
  webkit_context_menu_remove_all(menu);
  if (webkit_hit_test_result_context_is_editable(hit)) {
    add(menu, WEBKIT_CONTEXT_MENU_ACTION_CUT, "剪切");
    add(menu, WEBKIT_CONTEXT_MENU_ACTION_COPY, "复制");
    add(menu, WEBKIT_CONTEXT_MENU_ACTION_PASTE, "粘贴");
  } else if (webkit_hit_test_result_context_is_selection(hit)) {
    add(menu, WEBKIT_CONTEXT_MENU_ACTION_COPY, "复制");
  }
  // TRUE shows nothing at all rather than an empty menu.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace

void limit_context_menu(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(&on_context_menu), nullptr);
}

}  // namespace tarvok::shell_gtk
