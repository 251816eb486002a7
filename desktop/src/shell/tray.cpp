#include "tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <fstream>

#include "pemberdax/app/events.hpp"
#include "tray_icon.hpp"
#include "web_shell.hpp"

namespace pemberdax::shell {
namespace {

class IndicatorTray;

struct ItemContext {
  IndicatorTray* tray;
  std::string id;
};

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(WebShell& shell, ShellServices& services) : shell_(shell), services_(services) {}
  ~IndicatorTray() override {
    if (menu_ != nullptr) g_object_unref(menu_);
    if (indicator_ != nullptr) g_object_unref(indicator_);
  }

  GtkMenu* menu() override { return menu_; }

  Result<void> build(const std::string& icon_dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(icon_dir, ec);
    const fs::path icon = fs::path(icon_dir) / "pemberdax-tray.png";
    {
      std::ofstream out(icon, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(kTrayIconPng), sizeof kTrayIconPng);
      if (!out) return fail("failed to load embedded tray icon: cannot write " + icon.string());
    }
    indicator_ = app_indicator_new("pemberdax", "pemberdax-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return fail("the tray icon could not be created");
    g_object_ref_sink(indicator_);
    app_indicator_set_icon_theme_path(indicator_, icon_dir.c_str());
    app_indicator_set_icon_full(indicator_, "pemberdax-tray", "Pemberdax");
    app_indicator_set_title(indicator_, "Pemberdax");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    bool enabled = false;
    if (services_.autostart != nullptr) {
      auto state = services_.autostart->is_enabled();
      enabled = state && *state;
    }
    set_menu(build_menu(enabled));
    return {};
  }

  void set_menu(GtkMenu* menu) {
    // The indicator keeps the old target until told otherwise.
    app_indicator_set_secondary_activate_target(indicator_, nullptr);
    if (menu_ != nullptr) g_object_unref(menu_);
    menu_ = menu;
    g_object_ref_sink(menu_);
    app_indicator_set_menu(indicator_, menu_);
    app_indicator_set_secondary_activate_target(indicator_, GTK_WIDGET(item(kTrayOpen)));
  }

  GtkMenu* build_menu(bool autostart_checked) {
    GtkWidget* menu = gtk_menu_new();
    // The check item first, with its mark set before any handler exists.
    GtkWidget* autostart = gtk_check_menu_item_new_with_label("Iniciar com o sistema");
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(autostart), autostart_checked);
    const auto add = [&](GtkWidget* item, const char* id) {
      if (id != nullptr) {
        gtk_widget_set_name(item, id);
        auto* context = new ItemContext{this, id};
        g_signal_connect_data(item, "activate", G_CALLBACK(&IndicatorTray::on_activate), context,
                              [](gpointer p, GClosure*) { delete static_cast<ItemContext*>(p); },
                              static_cast<GConnectFlags>(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    };
    add(gtk_menu_item_new_with_label("Abrir Pemberdax"), kTrayOpen);
    add(gtk_menu_item_new_with_label("Bloquear cofre"), kTrayLock);
    add(gtk_separator_menu_item_new(), nullptr);
    add(autostart, kTrayAutostart);
    add(gtk_separator_menu_item_new(), nullptr);
    add(gtk_menu_item_new_with_label("Sair"), kTrayQuit);
    gtk_widget_show_all(menu);
    return GTK_MENU(menu);
  }

  static void on_activate(GtkMenuItem*, gpointer p) {
    auto* context = static_cast<ItemContext*>(p);
    // The handler may replace the menu (and so free `context`): copy first.
    IndicatorTray* tray = context->tray;
    const std::string id = context->id;
    on_tray_menu_event(tray->shell_, tray->services_, *tray, id);
  }

  WebShell& shell_;
  ShellServices& services_;

 private:
  AppIndicator* indicator_ = nullptr;
  GtkMenu* menu_ = nullptr;
};

}  // namespace

GtkMenuItem* Tray::item(const char* id) {
  GtkMenu* m = menu();
  if (m == nullptr) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(m));
  GtkMenuItem* found = nullptr;
  for (GList* c = children; c != nullptr; c = c->next) {
    if (std::string_view(gtk_widget_get_name(GTK_WIDGET(c->data))) == id) found = GTK_MENU_ITEM(c->data);
  }
  g_list_free(children);
  return found;
}

Result<std::unique_ptr<Tray>> build_tray(WebShell& shell, ShellServices& services, const std::string& icon_dir) {
  auto tray = std::make_unique<IndicatorTray>(shell, services);
  PDX_TRY_VOID(tray->build(icon_dir));
  return std::unique_ptr<Tray>(std::move(tray));
}

void on_tray_menu_event(WebShell& shell, ShellServices& services, Tray& tray, std::string_view id) {
  if (id == kTrayOpen) {
    shell.show_window(app::WindowLabel::main);
  } else if (id == kTrayLock) {
    if (services.lock_session) services.lock_session();
    (void)app::emit_unit_event(shell, "vault-locked");
    shell.show_window(app::WindowLabel::main);
  } else if (id == kTrayAutostart) {
    bool enable = true;
    if (services.autostart != nullptr) {
      auto state = services.autostart->is_enabled();
      enable = !(state && *state);
      (void)(enable ? services.autostart->enable() : services.autostart->disable());
    }
    auto& indicator = static_cast<IndicatorTray&>(tray);
    indicator.set_menu(indicator.build_menu(enable));
  } else if (id == kTrayQuit) {
    shell.quit(0);
  }
}

}  // namespace pemberdax::shell
