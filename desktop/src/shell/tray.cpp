/*
 * Puts an icon with a four-item menu in the desktop's notification area and carries out what is
 * chosen there. build_tray picks an image, saves it as a file the indicator can find by name, and
 * attaches a menu; a click then goes through on_activate to on_tray_menu_event by item identifier.
 * A one-second timer keeps the lock item in step with the session. Changing autostart replaces the
 * whole menu, while a language change relabels the current one.
 */
#include "tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <string>
#include <utility>

#include "pemberdax/app/events.hpp"
#include "private_folder.hpp"
#include "tray_icon.hpp"
#include "web_shell.hpp"

// Last: Xlib's macros (None, Status...) must not reach the headers above.
#include <gdk/gdkx.h>

namespace pemberdax::shell {
namespace {

class IndicatorTray;

// An X system tray manager owns the screen's tray selection.
bool x_system_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  // The X calls below need an X11 display, so under Wayland the answer is false.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  // The selection is per screen: screen 0 gives "_NET_SYSTEM_TRAY_S0".
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != 0;
}

constexpr TrayTexts kEnglish{"Open Pemberdax", "Lock vault", "Start with the system", "Quit"};
constexpr TrayTexts kPortuguese{"Abrir Pemberdax", "Bloquear cofre", "Iniciar com o sistema", "Sair"};

// The text of each labelled item.
constexpr std::pair<const char*, const char * TrayTexts::*> kLabelled[] = {
    {kTrayOpen, &TrayTexts::open},
    {kTrayLock, &TrayTexts::lock},
    {kTrayAutostart, &TrayTexts::autostart},
    {kTrayQuit, &TrayTexts::quit},
};

// What a menu item's handler gets. Each labelled item has its own, freed along with its signal
// connection.
struct ItemContext {
  IndicatorTray* tray;
  std::string id;
};

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(WebShell& shell, ShellServices& services) : shell_(shell), services_(services) {}
  // The timer goes first, since its callback holds a plain pointer to this object. The checks let
  // a tray whose build stopped early be destroyed too.
  ~IndicatorTray() override {
    if (watch_ != 0) g_source_remove(watch_);
    if (menu_ != nullptr) g_object_unref(menu_);
    if (indicator_ != nullptr) g_object_unref(indicator_);
  }

  GtkMenu* menu() override { return menu_; }

  void set_language(app::Language language) override {
    // Kept as well as applied, because build_menu reads it when autostart replaces the menu later.
    language_ = language;
    // In place: the check mark stays as it is, and the indicator passes
    // the new labels on to the panel.
    for (const auto& [id, text] : kLabelled) {
      if (GtkMenuItem* found = item(id)) gtk_menu_item_set_label(found, tray_texts(language_).*text);
    }
  }

  bool shown() const override {
    if (indicator_ == nullptr) return false;
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    return connected || x_system_tray_present();
  }

  Result<void> build(const std::string& icon_dir, const std::filesystem::path& resource_dir) {
    namespace fs = std::filesystem;
    // The icon's folder is among the program's private ones.
    make_private_folder(icon_dir);
    // The indicator shows icons by name from a folder: the chosen image is
    // written there. Without a usable image the icon is built without one.
    GList* defaults = gtk_window_get_default_icon_list();
    TrayIconSources sources{defaults != nullptr ? GDK_PIXBUF(defaults->data) : nullptr, resource_dir,
                            std::span<const std::uint8_t>(kTrayIconPng)};
    auto image = choose_tray_icon(sources);
    // Frees the list alone: the pixbufs in it still belong to GTK.
    g_list_free(defaults);
    if (!image) return std::unexpected(image.error());
    const std::string icon = (fs::path(icon_dir) / "pemberdax-tray.png").string();
    bool saved = false;
    {
      PrivateCreation scope;
      saved = gdk_pixbuf_save(*image, icon.c_str(), "png", nullptr, nullptr);
    }
    g_object_unref(*image);
    indicator_ = app_indicator_new("pemberdax", "pemberdax-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return fail("the tray icon could not be created");
    // Takes a reference of our own, which the destructor gives back.
    g_object_ref_sink(indicator_);
    if (saved) {
      app_indicator_set_icon_theme_path(indicator_, icon_dir.c_str());
      app_indicator_set_icon_full(indicator_, "pemberdax-tray", "Pemberdax");
    }
    app_indicator_set_title(indicator_, "Pemberdax");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    bool enabled = false;
    if (services_.autostart != nullptr) {
      auto state = services_.autostart->is_enabled();
      // A failed query counts as off, as does having no autostart service.
      enabled = state && *state;
    }
    // Needs indicator_ in place, since set_menu hands the menu to it.
    set_menu(build_menu(enabled));
    // Unlocks come from the page, the unlock window, the bridge and the
    // cloud alike, and a local one sends no event: the lock item follows the
    // session itself, looked at every second (its mutex is only held briefly).
    watch_ = g_timeout_add_seconds(
        1,
        [](gpointer self) -> gboolean {
          static_cast<IndicatorTray*>(self)->show_lock_state();
          return G_SOURCE_CONTINUE;
        },
        this);
    return {};
  }

  // "Lock vault" can be chosen only while there is a vault open to lock.
  void show_lock_state() {
    // With no is_unlocked callback the session counts as locked and the item stays greyed out.
    const bool unlocked = services_.is_unlocked && services_.is_unlocked();
    GtkMenuItem* lock = item(kTrayLock);
    // Touches the widget only when the state differs, so most ticks of the timer change nothing.
    if (lock != nullptr && gtk_widget_get_sensitive(GTK_WIDGET(lock)) != unlocked)
      gtk_widget_set_sensitive(GTK_WIDGET(lock), unlocked);
  }

  void set_menu(GtkMenu* menu) {
    // The indicator keeps the old target until told otherwise.
    app_indicator_set_secondary_activate_target(indicator_, nullptr);
    // Drops our reference to the old menu, so the argument must be a new menu and not the current
    // one.
    if (menu_ != nullptr) g_object_unref(menu_);
    menu_ = menu;
    g_object_ref_sink(menu_);
    app_indicator_set_menu(indicator_, menu_);
    // item() searches menu_, so this has to follow the assignment above.
    app_indicator_set_secondary_activate_target(indicator_, GTK_WIDGET(item(kTrayOpen)));
    show_lock_state();
  }

  GtkMenu* build_menu(bool autostart_checked) {
    GtkWidget* menu = gtk_menu_new();
    const TrayTexts& texts = tray_texts(language_);
    // The check item first, with its mark set before any handler exists.
    GtkWidget* autostart = gtk_check_menu_item_new_with_label(texts.autostart);
    // Setting the mark emits "activate" when it changes the state. With a handler connected, that
    // would pass for a click and switch autostart over.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(autostart), autostart_checked);
    // Gives an item its identifier as widget name, which Tray::item searches for, and connects the
    // click handler. Separators pass null and get neither.
    const auto add = [&](GtkWidget* item, const char* id) {
      if (id != nullptr) {
        gtk_widget_set_name(item, id);
        auto* context = new ItemContext{this, id};
        g_signal_connect_data(
            item, "activate", G_CALLBACK(&IndicatorTray::on_activate), context,
            [](gpointer p, GClosure*) { delete static_cast<ItemContext*>(p); }, static_cast<GConnectFlags>(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    };
    add(gtk_menu_item_new_with_label(texts.open), kTrayOpen);
    add(gtk_menu_item_new_with_label(texts.lock), kTrayLock);
    add(gtk_separator_menu_item_new(), nullptr);
    add(autostart, kTrayAutostart);
    add(gtk_separator_menu_item_new(), nullptr);
    add(gtk_menu_item_new_with_label(texts.quit), kTrayQuit);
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
  guint watch_ = 0;  // the lock item's look at the session
  app::Language language_ = app::Language::en;
};

// Returns a new reference that the caller must release, or null. Null with no error set means that
// the data was accepted but gave no image.
GdkPixbuf* decode_image(std::span<const std::uint8_t> bytes, GError** error) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* image = nullptr;
  if (gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), error) && gdk_pixbuf_loader_close(loader, error)) {
    image = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf and is released below, so the image needs a reference of its own
    // to outlive it.
    if (image != nullptr) g_object_ref(image);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return image;
}

}  // namespace

const TrayTexts& tray_texts(app::Language language) { return language == app::Language::pt ? kPortuguese : kEnglish; }

Result<GdkPixbuf*> choose_tray_icon(const TrayIconSources& sources) {
  // A copy, because the source is borrowed while the caller releases whatever it gets.
  if (sources.window_icon != nullptr) return gdk_pixbuf_copy(sources.window_icon);
  if (!sources.resource_dir.empty()) {
    const std::string file = (sources.resource_dir / "icons" / "icon.ico").string();
    // A missing or unreadable file is no error here: the embedded image is tried next.
    if (GdkPixbuf* image = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) return image;
  }
  GError* error = nullptr;
  if (GdkPixbuf* image = decode_image(sources.embedded, &error)) return image;
  // The message is copied before g_error_free releases it.
  std::string why = error != nullptr ? error->message : "no image in the data";
  if (error != nullptr) g_error_free(error);
  return fail("failed to load embedded tray icon: " + why);
}

// run_program makes this the default window icon, so it is normally also the first source
// choose_tray_icon finds.
GdkPixbuf* embedded_program_icon() { return decode_image(std::span<const std::uint8_t>(kTrayIconPng), nullptr); }

// Compares widget names, which build_menu sets to the identifiers. The result is borrowed from the
// menu and must not be kept once set_menu replaces it.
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

Result<std::unique_ptr<Tray>> build_tray(WebShell& shell, ShellServices& services, const std::string& icon_dir,
                                         const std::filesystem::path& resource_dir) {
  // On the heap from the start, because the timer and the item contexts keep its address. If build
  // fails, the partly built tray is destroyed here.
  auto tray = std::make_unique<IndicatorTray>(shell, services);
  PDX_TRY_VOID(tray->build(icon_dir, resource_dir));
  return std::unique_ptr<Tray>(std::move(tray));
}

void on_tray_menu_event(WebShell& shell, ShellServices& services, Tray& tray, std::string_view id) {
  if (id == kTrayOpen) {
    shell.show_window(app::WindowLabel::main);
  } else if (id == kTrayLock) {
    if (services.lock_session) services.lock_session();
    (void)app::emit_unit_event(shell, "vault-locked");
    // Greys the item out at once instead of at the next tick, up to a second later.
    static_cast<IndicatorTray&>(tray).show_lock_state();
    shell.show_window(app::WindowLabel::main);
  } else if (id == kTrayAutostart) {
    bool enable = true;
    if (services.autostart != nullptr) {
      auto state = services.autostart->is_enabled();
      // Turns the current state round: if autostart is on, enable becomes false, disable() runs
      // and the new menu has no mark.
      enable = !(state && *state);
      (void)(enable ? services.autostart->enable() : services.autostart->disable());
    }
    auto& indicator = static_cast<IndicatorTray&>(tray);
    // This frees the menu whose item was clicked, together with its context; `id` stays valid
    // because on_activate passed its own copy.
    indicator.set_menu(indicator.build_menu(enable));
  } else if (id == kTrayQuit) {
    shell.quit(0);
  }
}

}  // namespace pemberdax::shell
