// The real shell with a small command handler in place of the dispatcher,
// for the window tests: it answers the test page's shell_test_* commands,
// records what the pages report, and walks both windows through a scenario
// (event to both windows, screenshots, the tampered page, quit).
//
// Run 1 also sends an event while both pages still load, before either has
// called or listened: each must hear it once.
//
// Environment: PEMBERDAX_SHELL_TEST_REPORT (JSON lines written here),
// PEMBERDAX_SHELL_TEST_SHOTS (screenshot folder), PEMBERDAX_SHELL_TEST_RUN
// (1: the whole scenario; 2: read back local storage and quit; 3: wait for
// a second launch to raise the unlock window, then quit; 4: restart through
// the process plugin once, then quit).

#include <brotli/encode.h>
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/shell/program.hpp"

namespace pemberdax::shell::generated {
AssetTable test_page_assets();
}

namespace {

using namespace pemberdax;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string compress(const std::string& plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

void replace_once(std::string& s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

// The test page's table plus "/tampered.html": the main page with one
// character of its inline script changed and the old hash kept.
struct TamperedTable {
  std::vector<shell::AssetRow> rows;
  std::vector<shell::PageHashes> pages;
  std::string stored;
  std::vector<shell::CspHash> hashes;

  shell::AssetTable make() {
    const shell::AssetTable base = shell::generated::test_page_assets();
    std::string page = base.get("/index.html").value();
    replace_once(page, "dataset.inline = \"ran\"", "dataset.inline = \"rAn\"");
    replace_once(page, "data-window=\"main\"", "data-window=\"tampered\"");
    stored = compress(page);
    rows.assign(base.rows().begin(), base.rows().end());
    rows.push_back(
        {"/tampered.html", {reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()}, page.size()});
    hashes = base.page_hashes("/index.html");
    for (const auto& key : base.keys()) {
      const auto h = base.page_hashes(key);
      if (!h.empty()) keep.push_back({std::string(key), h});
    }
    for (auto& k : keep) pages.push_back({k.key, k.hashes});
    pages.push_back({"/tampered.html", hashes});
    return shell::AssetTable(rows, pages, {});
  }

  struct Kept {
    std::string key;
    std::vector<shell::CspHash> hashes;
  };
  std::vector<Kept> keep;
};

class Scenario {
 public:
  explicit Scenario(shell::ShellHandle handle) : handle_(std::move(handle)) {
    const std::string run = env("PEMBERDAX_SHELL_TEST_RUN");
    run_ = run == "2" ? 2 : run == "3" ? 3 : run == "4" ? 4 : 1;
    report_.open(env("PEMBERDAX_SHELL_TEST_REPORT"), std::ios::app);
    shots_ = env("PEMBERDAX_SHELL_TEST_SHOTS");
    if (run_ == 1) {
      // Queued on the main loop before the windows are made: the event is
      // delivered once both exist and their pages have only begun to load.
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer self) {
            (void)app::emit_json_event(static_cast<Scenario*>(self)->handle_.app.events, "shell-test-early",
                                       R"({"sent":"while loading"})");
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
    }
  }

  std::optional<app::CommandAnswer> call(std::string_view name, std::string_view args) {
    if (name == "shell_test_plan_cmd") {
      // Run 4: the first process asks for the restart, the restarted one
      // (same process, new image, the mark in its environment) reports.
      const bool restart = run_ == 4 && args.find(R"("window":"main")") != std::string_view::npos &&
                           env("PEMBERDAX_SHELL_TEST_RESTARTED").empty();
      if (restart) setenv("PEMBERDAX_SHELL_TEST_RESTARTED", "1", 1);
      return app::CommandAnswer{true, R"({"run":)" + std::to_string(run_) + R"(,"token":"tok-7f3a","restart":)" +
                                          (restart ? "true" : "false") + R"(,"pid":)" + std::to_string(getpid()) + "}"};
    }
    if (name == "shell_test_echo_cmd") return app::CommandAnswer{true, std::string(args)};
    if (name == "shell_test_fail_cmd") return app::CommandAnswer{false, R"("deliberate failure: ação")"};
    if (name == "shell_test_report_cmd") {
      on_report(args);
      return app::CommandAnswer{true, "null"};
    }
    return std::nullopt;
  }

 private:
  void on_report(std::string_view args) {
    auto v = json::json_value_from_slice(args);
    if (!v || !v->is_object()) return;
    const auto& o = v->as_object();
    const std::string window = o.find("window") && o.find("window")->is_string() ? o.find("window")->as_string() : "";
    const std::string key = o.find("key") && o.find("key")->is_string() ? o.find("key")->as_string() : "";
    {
      std::lock_guard lock(mutex_);
      report_ << args << "\n";
      report_.flush();
    }
    if (key == "restarted") return handle_.quit(0);
    if (key == "listening") {
      listening_.insert(window);
      if (listening_.size() == 2) {
        if (run_ == 2) return handle_.quit(0);
        if (run_ == 3) return;  // the second launch comes from outside
        // An event nobody listens to any more goes first; delivery keeps order.
        (void)app::emit_unit_event(handle_.app.events, "shell-test-unlisten");
        (void)app::emit_json_event(handle_.app.events, "shell-test-ping",
                                   R"({"n":42,"text":"ação","tag":"</script>"})");
      }
    } else if (key == "event") {
      got_event_.insert(window);
      if (got_event_.size() == 2) {
        screenshot("main");
        (void)app::emit_unit_event(handle_.app.events, "shell-test-tamper");
      }
    } else if (key == "loaded" && window == "tampered") {
      handle_.app.windows.show_window(app::WindowLabel::unlock);
    } else if (key == "unlock-focus") {
      if (run_ == 1) screenshot("unlock");
      handle_.quit(0);
    }
  }

  void screenshot(const std::string& name) {
    if (shots_.empty()) return;
    const std::string command = "import -window root '" + shots_ + "/" + name + ".png'; xwininfo -root -tree > '" +
                                shots_ + "/" + name + ".tree'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "screenshot %s failed\n", name.c_str());
  }

  shell::ShellHandle handle_;
  int run_ = 1;
  std::mutex mutex_;
  std::ofstream report_;
  std::string shots_;
  std::set<std::string> listening_, got_event_;
};

}  // namespace

int main(int argc, char** argv) {
  // Both outlive run_program, which returns only after the shell is gone.
  TamperedTable table;
  std::unique_ptr<Scenario> scenario;
  shell::ProgramOptions options;
  options.argv.assign(argv, argv + argc);
  options.assets = [&table] { return table.make(); };
  options.profile_dir = env("PEMBERDAX_SHELL_TEST_PROFILE");
  shell::ShellServices services;
  services.make_command_handler = [&scenario](const shell::ShellHandle& handle) -> app::CommandHandler {
    scenario = std::make_unique<Scenario>(handle);
    return [&scenario](std::string_view name, std::string_view args, bool) { return scenario->call(name, args); };
  };
  return shell::run_program(std::move(options), std::move(services));
}
