// Start-up of the desktop program to its first paint, both ways it starts
// (the default start to the main window, and --extension-wake to the unlock
// window), each against a bare WebKitGTK window loading the same built page
// from its files. The main page weighs more than the unlock page (its screens,
// style sheet and fonts), so the default start is also shown against the bare
// window with the unlock page, the figure this benchmark printed before. The
// four are spawned in a rotating order each round; each figure is the median
// of its per-round ratios. All print "first-paint" when the page's content has
// been painted (the same probe script); the time is taken from the spawn to
// that line. Needs a display (run under xvfb-run).
//
//   shell_startup_bench PEMBERDAX DIST-DIR [ROUNDS]
//   shell_startup_bench --bare DIST-DIR PAGE   (the peer window itself)

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "paint_policy.hpp"
#include "paint_probe.hpp"
#include "scratch_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* mime_of(const std::string& path) {
  const auto ends = [&](const char* e) { return path.size() >= std::strlen(e) && path.ends_with(e); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

void serve_file(WebKitURISchemeRequest* request, gpointer root) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const fs::path file = fs::path(static_cast<const char*>(root)) / fs::path(path).relative_path();
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(file.c_str(), &bytes, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_of(file.string()));
  g_object_unref(stream);
}

// The peer: one window, one view, the page's files as they are on disk.
int bare_window(const char* dist, const char* page) {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve_file, const_cast<char*>(dist), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  pemberdax::shell::add_paint_probe(content);
  // Painted as the program paints on this machine, so that the ratio is
  // about the program, not the painter.
  WebKitSettings* settings = webkit_settings_new();
  pemberdax::shell::choose_painter(settings, pemberdax::shell::gpu_device_present());
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 560);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string("bare://app/") + page).c_str());
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}

// Spawns the command and returns the seconds until it printed
// "first-paint", or a negative number when it never did.
double time_to_paint(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  double seconds = -1;
  if (spawned == 0) {
    std::string seen;
    char buffer[512];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
      seen.append(buffer, static_cast<std::size_t>(got));
      if (seen.find("first-paint\n") != std::string::npos) {
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        break;
      }
    }
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10'000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  close(out[0]);
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--bare") == 0) return bare_window(argv[2], argv[3]);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PEMBERDAX DIST-DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "shell_startup_bench: no display (run it under xvfb-run)\n");
    return 2;
  }
  const std::string program = argv[1];
  const std::string dist = fs::absolute(argv[2]).string();
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  // Both sides start from a home of their own, warmed by the first round.
  pemberdax::bench::ScratchDir scratch;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
    env.emplace_back(v);
  }
  const fs::path home = scratch.path() / "home";
  fs::create_directories(home);
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
  env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  env.push_back("PEMBERDAX_E2E=1");
  env.push_back("PEMBERDAX_FIRST_PAINT_PROBE=1");

  const std::vector<std::string> default_args{program};
  const std::vector<std::string> wake_args{program, "--extension-wake"};
  const std::vector<std::string> bare_unlock_args{self, "--bare", dist, "unlock/index.html"};
  const std::vector<std::string> bare_main_args{self, "--bare", dist, "index.html"};
  const std::vector<std::string>* sides[] = {&default_args, &wake_args, &bare_unlock_args, &bare_main_args};
  constexpr int kSides = 4;
  for (const auto* side : sides) {
    if (time_to_paint(*side, env) < 0) {
      std::fprintf(stderr, "shell_startup_bench: a side never painted\n");
      return 1;
    }
  }
  std::vector<double> default_ms, wake_ms, bare_unlock_ms, bare_main_ms, default_ratio, default_to_unlock_ratio,
      wake_ratio;
  for (int round = 0; round < rounds; ++round) {
    double took[kSides];
    for (int k = 0; k < kSides; ++k) {
      const int side = (round + k) % kSides;
      took[side] = time_to_paint(*sides[side], env);
      if (took[side] < 0) return 1;
    }
    default_ms.push_back(took[0] * 1e3);
    wake_ms.push_back(took[1] * 1e3);
    bare_unlock_ms.push_back(took[2] * 1e3);
    bare_main_ms.push_back(took[3] * 1e3);
    default_ratio.push_back(took[0] / took[3]);
    default_to_unlock_ratio.push_back(took[0] / took[2]);
    wake_ratio.push_back(took[1] / took[2]);
  }
  std::printf(
      "start-up to first paint (medians of %d rounds), bare WebKitGTK window: main page %.0f ms, unlock page "
      "%.0f ms:\n",
      rounds, median(bare_main_ms), median(bare_unlock_ms));
  std::printf(
      "  default start, main window: %.0f ms, ratio %.2f to the bare main page (goal <= 1.3), %.2f to the "
      "bare unlock page\n",
      median(default_ms), median(default_ratio), median(default_to_unlock_ratio));
  std::printf("  --extension-wake, unlock window: %.0f ms, ratio %.2f to the bare unlock page (goal <= 1.3)\n",
              median(wake_ms), median(wake_ratio));
  return 0;
}
