// Start-up of the desktop program to its first paint of what a person sees,
// both ways it starts (the default start to the main window, and
// --extension-wake to the unlock window), each against a bare WebKitGTK
// window of the program's own size showing the same screen: the same built
// page with the same back end (the loopback test harness, in a fresh data
// folder as the program's fresh home), so both sides paint the same first
// screen. The four are spawned in a rotating order each round; each figure
// is the median of its per-round ratios, with their spread. All print
// "first-paint" once a control of the first screen has been painted (the
// same probe script); the time is taken from the spawn to that line. Needs a
// display (run under xvfb-run).
//
//   shell_startup_bench PEMBERDAX DIST-DIR HARNESS [ROUNDS]
//   shell_startup_bench --bare URL WIDTH HEIGHT   (the peer window itself)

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
#include "paired.hpp"
#include "pemberdax/shell/configuration.hpp"
#include "scratch_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The peer: one window, one view, the page as the harness serves it.
int bare_window(const char* url, int width, int height) {
  gtk_init(nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  pemberdax::shell::add_paint_probe(content);
  // Painted as the program paints on this machine, so that the ratio is
  // about the program, not the painter.
  WebKitSettings* settings = webkit_settings_new();
  pemberdax::shell::choose_painter(settings, pemberdax::shell::gpu_device_present());
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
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

// The harness on the built page, in a fresh data folder of its own; its
// address once it listens.
struct Harness {
  pid_t pid = 0;
  std::string url;
  ~Harness() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool start_harness(Harness& h, const std::string& harness, const std::string& dist,
                   const std::vector<std::string>& env) {
  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::vector<std::string> args{harness, "--static", dist};
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int spawned = posix_spawn(&h.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    h.pid = 0;
    close(out[0]);
    return false;
  }
  std::string seen;
  constexpr std::string_view kListening = "harness: listening on ";
  char buffer[512];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
    seen.append(buffer, static_cast<std::size_t>(got));
    const auto at = seen.find(kListening);
    const auto end = at == std::string::npos ? at : seen.find('\n', at);
    if (end != std::string::npos) {
      h.url = seen.substr(at + kListening.size(), end - at - kListening.size());
      break;
    }
  }
  close(out[0]);
  return !h.url.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--bare") == 0)
    return bare_window(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PEMBERDAX DIST-DIR HARNESS [ROUNDS]\n", argv[0]);
    return 2;
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "shell_startup_bench: no display (run it under xvfb-run)\n");
    return 2;
  }
  const std::string program = argv[1];
  const std::string dist = fs::absolute(argv[2]).string();
  const std::string harness_path = argv[3];
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 7;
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

  // The program's own window sizes.
  const auto config = pemberdax::shell::build_application_configuration({});
  const auto size_args = [](const pemberdax::shell::WindowSettings& w) {
    return std::pair{std::to_string(w.width), std::to_string(w.height)};
  };
  const auto [main_w, main_h] = size_args(config.main_window);
  const auto [unlock_w, unlock_h] = size_args(config.unlock_window);

  // Each bare window gets a harness of its own, started before the clock:
  // a window that goes leaves its event stream open in the harness until
  // the next keep-alive write, and a harness shared between rounds runs out
  // of threads for the next window's requests.
  const auto run_side = [&](int side) -> double {
    switch (side) {
      case 0:
        return time_to_paint({program}, env);
      case 1:
        return time_to_paint({program, "--extension-wake"}, env);
      default: {
        Harness harness;
        if (!start_harness(harness, harness_path, dist, env)) {
          std::fprintf(stderr, "shell_startup_bench: the harness did not start\n");
          return -1;
        }
        return side == 2 ? time_to_paint({self, "--bare", harness.url + "/unlock/index.html", unlock_w, unlock_h}, env)
                         : time_to_paint({self, "--bare", harness.url + "/index.html", main_w, main_h}, env);
      }
    }
  };
  constexpr int kSides = 4;
  for (int side = 0; side < kSides; ++side) {
    if (run_side(side) < 0) {
      std::fprintf(stderr, "shell_startup_bench: a side never painted\n");
      return 1;
    }
  }
  std::vector<double> default_ms, wake_ms, bare_unlock_ms, bare_main_ms, default_ratio, wake_ratio;
  for (int round = 0; round < rounds; ++round) {
    double took[kSides];
    for (int k = 0; k < kSides; ++k) {
      const int side = (round + k) % kSides;
      took[side] = run_side(side);
      if (took[side] < 0) return 1;
    }
    default_ms.push_back(took[0]);
    wake_ms.push_back(took[1]);
    bare_unlock_ms.push_back(took[2]);
    bare_main_ms.push_back(took[3]);
    default_ratio.push_back(took[0] / took[3]);
    wake_ratio.push_back(took[1] / took[2]);
  }
  using pemberdax::bench::spread_of;
  using pemberdax::bench::spread_text;
  std::printf("%s\n", pemberdax::bench::load_line().c_str());
  std::printf(
      "start-up to the first screen's first paint, %d rounds, median (min-max); bare WebKitGTK window with the "
      "same page and back end: main %s ms (%sx%s), unlock %s ms (%sx%s)\n",
      rounds, spread_text(spread_of(bare_main_ms), 1e3, 0).c_str(), main_w.c_str(), main_h.c_str(),
      spread_text(spread_of(bare_unlock_ms), 1e3, 0).c_str(), unlock_w.c_str(), unlock_h.c_str());
  std::printf("  default start, main window: %s ms, ratio %s (goal <= 1.3)\n",
              spread_text(spread_of(default_ms), 1e3, 0).c_str(), spread_text(spread_of(default_ratio)).c_str());
  std::printf("  --extension-wake, unlock window: %s ms, ratio %s (goal <= 1.3)\n",
              spread_text(spread_of(wake_ms), 1e3, 0).c_str(), spread_text(spread_of(wake_ratio)).c_str());
  pemberdax::bench::print_goal("start-up to the first screen's first paint (default start)", "1.3",
                               spread_text(spread_of(default_ratio)),
                               pemberdax::bench::verdict(spread_of(default_ratio).median, 1.3),
                               "a bare WebKitGTK window showing the same screen");
  pemberdax::bench::print_goal(
      "start-up to the unlock window's first paint (--extension-wake)", "1.3", spread_text(spread_of(wake_ratio)),
      pemberdax::bench::verdict(spread_of(wake_ratio).median, 1.3), "the same bare window with the unlock page");
  return 0;
}
