#include "pemberdax/shell/program.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "pemberdax/platform/single_instance.hpp"
#include "pemberdax/shell/updater.hpp"
#include "private_folder.hpp"
#include "tray.hpp"
#include "web_shell.hpp"

namespace pemberdax::shell {
namespace {

bool e2e_mode() {
  const char* v = std::getenv("PEMBERDAX_E2E");
  return v != nullptr && std::string_view(v) == "1";
}

// A run from a checkout (scripts/run) must not make the build tree's binary
// start at every login; the person can still turn autostart on in the tray.
bool autostart_setup_skipped() {
  const char* v = std::getenv("PEMBERDAX_NO_AUTOSTART");
  return v != nullptr && std::string_view(v) == "1";
}

std::string app_folder(const std::string& configured, const char* base) {
  if (!configured.empty()) return configured;
  return (std::filesystem::path(base) / "com.pemberdax.app").string();
}

std::string own_program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string{} : p.string();
}

// Autostart once per user: the marker's presence alone counts, and it is
// written even when enabling failed, so a failed first try is not repeated.
void configure_autostart_once(platform::Autostart* autostart, const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path marker = fs::path(folder.empty() ? "." : folder) / ".autostart_configured";
  std::error_code ec;
  if (fs::exists(marker, ec)) return;
  if (autostart != nullptr) {
    auto enabled = autostart->is_enabled();
    if (!(enabled && *enabled)) (void)autostart->enable();
  }
  PrivateCreation scope;  // the marker sits among the program's private files
  fs::create_directories(marker.parent_path(), ec);
  std::ofstream(marker, std::ios::binary | std::ios::trunc) << "1";
}

struct Running {
  ProgramOptions options;
  ShellServices services;
  ApplicationContext context;
  std::unique_ptr<WebShell> shell;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<Updater> updater;
  int fatal = 0;
};

// The setup step: runs once on the main thread when the loop starts.
Result<void> app_setup(Running& p) {
  const ShellHandle handle = p.shell->handle();
  if (p.services.start_background) p.services.start_background(handle);
  p.tray = PDX_TRY(build_tray(*p.shell, p.services,
                              (std::filesystem::path(g_get_user_cache_dir()) / "com.pemberdax.app" / "icons").string(),
                              std::filesystem::path(p.options.program_path).parent_path()));
  p.shell->set_tray(p.tray.get());
  if (!e2e_mode()) {
    if (p.services.start_native_host_registration) p.services.start_native_host_registration();
    if (!autostart_setup_skipped())
      configure_autostart_once(p.services.autostart, app_folder(p.options.local_data_dir, g_get_user_data_dir()));
  }
  p.shell->choose_start_window(p.options.argv);
  return {};
}

}  // namespace

int run_program(ProgramOptions options, ShellServices services) {
  auto program = std::make_unique<Running>();
  Running& p = *program;
  p.options = std::move(options);
  p.services = std::move(services);
  if (p.options.program_path.empty()) p.options.program_path = own_program_path();

  // The single-instance guard, unless in end-to-end test mode. A later
  // launch's arguments arrive on the guard's thread and go to the loop.
  Running* raw = &p;
  std::unique_ptr<platform::SingleInstance> guard;
  if (!e2e_mode()) {
    std::error_code ec;
    platform::InstanceLaunch self{p.options.argv, std::filesystem::current_path(ec).string()};
    const std::filesystem::path folder = p.options.instance_dir.empty() ? platform::single_instance_folder()
                                                                        : std::filesystem::path(p.options.instance_dir);
    auto claimed = platform::SingleInstance::claim(folder, self, [raw](platform::InstanceLaunch launch) {
      post_to_main([raw, argv = std::move(launch.arguments)] {
        if (raw->shell) raw->shell->on_second_instance(argv);
      });
    });
    if (!claimed) {
      // Without the guard the program still runs; a second launch then
      // starts a second instance.
      std::fprintf(stderr, "single instance: %s\n", claimed.error().message().c_str());
    } else if (!*claimed) {
      return 0;  // the running instance took over
    } else {
      guard = std::move(*claimed);
    }
  }

  // The configuration, built on its own thread with an 8 MiB stack.
  bool built = false;
  auto started = run_on_large_stack([&] {
    try {
      p.context = build_application_context(p.options.build, p.options.assets ? p.options.assets() : AssetTable{});
      built = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error while creating the generated application configuration: %s\n", e.what());
    }
  });
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 101;
  }
  if (!built) return 101;

  int argc = 0;
  if (!gtk_init_check(&argc, nullptr)) {
    std::fprintf(stderr, "error while running the application: no display could be opened\n");
    return 101;
  }
  // Every window, and the tray's first choice, shows the program icon.
  if (GdkPixbuf* icon = embedded_program_icon()) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  p.shell = std::make_unique<WebShell>(p.context, p.services, p.options);
  if (!p.context.config.updater.endpoint.empty()) {
    UpdaterOptions updater_options;
    updater_options.program_path = p.options.program_path;
    p.updater = std::make_unique<Updater>(p.context.config.updater, p.context.config.package, updater_options);
    p.shell->set_updater(p.updater.get());
  }
  if (p.services.attach) p.services.attach(p.shell->handle());
  if (p.services.make_command_handler) p.shell->set_command_handler(p.services.make_command_handler(p.shell->handle()));
  p.shell->create_unlock_window();

  post_to_main([raw] {
    if (auto r = app_setup(*raw); !r) {
      std::fprintf(stderr, "error while running the application: %s\n", r.error().message().c_str());
      raw->fatal = 101;
      gtk_main_quit();
    }
  });
  // A request to end from outside (the session's logout, Ctrl-C) quits as
  // the tray's quit does.
  const auto on_signal = +[](gpointer shell) -> gboolean {
    static_cast<WebShell*>(shell)->quit(0);
    return G_SOURCE_CONTINUE;
  };
  const guint signal_sources[] = {g_unix_signal_add(SIGTERM, on_signal, p.shell.get()),
                                  g_unix_signal_add(SIGINT, on_signal, p.shell.get())};
  gtk_main();
  for (const guint id : signal_sources) g_source_remove(id);
  const int code = p.fatal != 0 ? p.fatal : p.shell->exit_code();

  // The end, in reverse: no later launch arrives, the page's commands
  // finish, the program's own threads stop, then what they posted last runs
  // while the windows still exist, and only then do the windows go.
  guard.reset();
  p.shell->stop_work();
  if (p.services.stop_background) p.services.stop_background();
  drain_main_loop();
  p.shell->set_tray(nullptr);
  p.tray.reset();
  p.shell.reset();
  p.updater.reset();
  std::fflush(nullptr);
  return code;
}

}  // namespace pemberdax::shell
