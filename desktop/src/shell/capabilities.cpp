/*
 * Decides which commands a page may call and which URLs it may open. build_capability_table fills
 * a table from fixed lists; check_command weighs command name, window label and page origin
 * against it, and opener_url_in_scope compares a URL with the table's patterns. Window labels and
 * URLs both go through glob_match. Commands without the plugin prefix are judged by origin alone,
 * while a plugin command must also be listed.
 */
#include "pemberdax/shell/capabilities.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pemberdax/app/command_handler.hpp"

namespace pemberdax::shell {
namespace {

// The framework's default set (application queries, events, images, menus,
// paths, resources, tray, webview and window queries), the dialogs' open
// and save, the opener, the process restart and the updater. No window or
// webview action, no message box, no exit, no autostart command.
constexpr std::string_view kPermitted[] = {
    "plugin:app|version",
    "plugin:app|name",
    "plugin:app|identifier",
    "plugin:app|bundle_type",
    "plugin:app|default_window_icon",
    "plugin:app|fetch_data_store_identifiers",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:image|new",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|new",
    "plugin:menu|append",
    "plugin:menu|prepend",
    "plugin:menu|insert",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|items",
    "plugin:menu|get",
    "plugin:menu|popup",
    "plugin:menu|create_default",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|text",
    "plugin:menu|set_text",
    "plugin:menu|is_enabled",
    "plugin:menu|set_enabled",
    "plugin:menu|set_accelerator",
    "plugin:menu|is_checked",
    "plugin:menu|set_checked",
    "plugin:menu|set_icon",
    "plugin:path|resolve_directory",
    "plugin:path|resolve",
    "plugin:path|normalize",
    "plugin:path|join",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|basename",
    "plugin:path|is_absolute",
    "plugin:resources|close",
    "plugin:tray|new",
    "plugin:tray|get_by_id",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_menu",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_title",
    "plugin:tray|set_visible",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:webview|get_all_webviews",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|get_all_windows",
    "plugin:window|scale_factor",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|is_fullscreen",
    "plugin:window|is_minimized",
    "plugin:window|is_maximized",
    "plugin:window|is_focused",
    "plugin:window|is_decorated",
    "plugin:window|is_resizable",
    "plugin:window|is_maximizable",
    "plugin:window|is_minimizable",
    "plugin:window|is_closable",
    "plugin:window|is_visible",
    "plugin:window|is_enabled",
    "plugin:window|title",
    "plugin:window|current_monitor",
    "plugin:window|primary_monitor",
    "plugin:window|monitor_from_point",
    "plugin:window|available_monitors",
    "plugin:window|cursor_position",
    "plugin:window|theme",
    "plugin:window|is_always_on_top",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|install",
    "plugin:updater|download_and_install",
};

}  // namespace

CapabilityTable build_capability_table() {
  CapabilityTable table;
  table.permitted.assign(std::begin(kPermitted), std::end(kPermitted));
  // check_command uses a binary search, so the list must be sorted here; kPermitted is grouped by
  // plugin and not in byte order.
  std::sort(table.permitted.begin(), table.permitted.end());
  table.window_patterns = {"main", "unlock"};
  // The star stands for what follows the scheme. A file: URL, for example, matches none of these,
  // and the comparison is case-sensitive.
  table.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return table;
}

// Works without recursion: on a mismatch it goes back to the last star and lets it take one
// character more. For *ab against aab, the star first takes nothing, a matches, and b fails on the
// second a; the star then takes one a and the rest fits.
bool glob_match(std::string_view pattern, std::string_view text) noexcept {
  // Here p and t walk pattern and text; star is the position of the last star taken, npos before
  // that, and mark is where the text after its share begins.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // With the text used up, leftover stars may stand for nothing, so tel:* also matches tel: alone.
  // Anything else left in the pattern means no match.
  return p == pattern.size();
}

bool is_plugin_command(std::string_view name) noexcept { return name.starts_with("plugin:"); }

// A plugin command is tested for origin, then listed name, then window label; other commands pass
// on a local origin without a look at the table. Each refusal gives the same message, which does
// not tell which test failed.
Result<void> check_command(const CapabilityTable& table, std::string_view name, std::string_view window_label,
                           PageOrigin origin) {
  const auto refuse = [&] {
    return fail(fmt::format("Command {} not allowed by ACL", app::shown_command_name(name)), ErrorKind::invalid_input);
  };
  if (!is_plugin_command(name)) {
    if (origin == PageOrigin::local) return {};
    return refuse();  // no capability reaches a remote page
  }
  if (origin != PageOrigin::local) return refuse();
  if (!std::binary_search(table.permitted.begin(), table.permitted.end(), name)) return refuse();
  const bool window_ok = std::any_of(table.window_patterns.begin(), table.window_patterns.end(),
                                     [&](std::string_view p) { return glob_match(p, window_label); });
  if (!window_ok) return refuse();
  return {};
}

// check_command takes no URL, so its consent to open_url says nothing about the address; that
// question is answered here.
bool opener_url_in_scope(const CapabilityTable& table, std::string_view url) noexcept {
  return std::any_of(table.opener_scope.begin(), table.opener_scope.end(),
                     [&](std::string_view p) { return glob_match(p, url); });
}

}  // namespace pemberdax::shell
