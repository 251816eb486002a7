// Capturing an agent command's output: 100 MB written by a child, drained
// through the two capped pipe readers and redacted against 40 secrets (as
// a run hands it to the agent), against `cat` draining the same producer
// into /dev/null over a pipe. Throughput ratio ours/peer from one
// run, the sides alternating; goal at least 0.5.

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "paired.hpp"
#include "pemberdax/agents/execution.hpp"

// Times a 100 MB child capture against a shell pipeline moving the same bytes, and prints both as
// medians with their ratio. The two timed sides share one byte count and are called in alternating
// order after an untimed warm-up of each. A third timing runs the redactor alone on synthetic
// text, so its share of the capture time can be told. A failed step ends the process with status
// 1, while a missed goal is printed and still exits with 0.
extern char** environ;

namespace {

// Kept as text because both sides pass it to head as an argument.
constexpr const char* kBytes = "104857600";

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const pemberdax::agents::RedactionList& secrets() {
  // Built on the first call, which falls in the discarded warm-up run, so the measured rounds
  // don't pay for it.
  static const pemberdax::agents::RedactionList list = [] {
    pemberdax::agents::RedactionList l;
    // The fill letter repeats after 26 values, but the number keeps them distinct: 0 and 26 both
    // end in 48 letters a.
    for (int i = 0; i < 40; ++i)
      l.add("bench-secret-" + std::to_string(i) + std::string(48, static_cast<char>('a' + i % 26)));
    return l;
  }();
  return list;
}

double ours() {
  pemberdax::agents::ChildLaunch launch;
  launch.program = "/usr/bin/head";
  launch.args = {"-c", kBytes, "/dev/zero"};
  launch.environment = {{"PATH", "/usr/bin:/bin"}};
  pemberdax::agents::ExecutionLimits limits;
  const auto t0 = std::chrono::steady_clock::now();
  auto outcome = pemberdax::agents::run_child(launch, limits);
  std::size_t shown = 0;
  if (outcome) {
    // Redaction and cutting stay inside the timed span, since the agent gets the output after
    // both.
    auto redacted = pemberdax::agents::redact_streams(outcome->out.bytes, outcome->err.bytes, secrets());
    shown = pemberdax::agents::cut_output(std::move(redacted.out), outcome->out.truncated).size() +
            pemberdax::agents::cut_output(std::move(redacted.err), outcome->err.truncated).size();
  }
  const double s = seconds_since(t0);
  // The run must also have been truncated: 100 MB that fits under the cap would mean the capture
  // was not the one to be measured.
  if (!outcome || outcome->kind != pemberdax::agents::WaitKind::exited || outcome->exit_code != 0 ||
      !outcome->out.truncated || shown == 0) {
    std::fprintf(stderr, "agent_capture_bench: the child did not run as expected\n");
    std::exit(1);
  }
  return s;
}

double peer() {
  const std::string script = std::string("head -c ") + kBytes + " /dev/zero | cat > /dev/null";
  // posix_spawn wants non-const pointers but leaves the strings alone. The script string has to
  // outlive the call.
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) std::exit(1);
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = seconds_since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  return s;
}

// Redacting two full captures of text that is mostly near misses: pieces
// of the secrets shorter than a window, and whole ones now and then.
double redaction_only() {
  const std::size_t held = pemberdax::agents::kOutputLimit + pemberdax::agents::kCaptureHeadroom;
  std::string text;
  for (std::size_t i = 0; text.size() < held; ++i) {
    const std::string& v = secrets().values()[i % secrets().values().size()];
    // Every 50th piece is a whole secret; the others are 7 characters starting at offset 0 to 19,
    // well inside values of at least 62 characters.
    text += i % 50 == 0 ? v : v.substr(i % 20, 7);
    text += ' ';
  }
  // The loop overshoots, so the last piece may be cut short to reach the exact size.
  text.resize(held);
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = pemberdax::agents::redact_streams(text, text, secrets());
  const double s = seconds_since(t0);
  if (r.out.empty()) std::exit(1);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With the 7 rounds used here this is index 3, the true middle. An empty vector must not be
  // passed.
  return v[v.size() / 2];
}

}  // namespace

int main() {
  ours();
  peer();
  std::vector<double> a, b;
  for (int round = 0; round < 7; ++round) {
    // Swapping who goes first spreads slow drift of the machine over both sides.
    if (round % 2 == 0) {
      a.push_back(ours());
      b.push_back(peer());
    } else {
      b.push_back(peer());
      a.push_back(ours());
    }
  }
  std::vector<double> c;
  for (int round = 0; round < 7; ++round) c.push_back(redaction_only());
  const double ma = median(a), mb = median(b), mc = median(c);
  // The byte count is 104.8576 decimal megabytes. Throughput is inverse to time, so the ratio is
  // peer time over ours: 200 ms against 120 ms gives 0.60.
  std::printf(
      "agent output capture, 100 MB: ours %.1f ms (%.0f MB/s), cat %.1f ms (%.0f MB/s), throughput ratio %.2f (goal >= "
      "0.5)\n",
      ma * 1e3, 104.8576 / ma, mb * 1e3, 104.8576 / mb, mb / ma);
  char figure[32];
  std::snprintf(figure, sizeof figure, "%.2f", mb / ma);
  pemberdax::bench::print_goal("agent output capture of 100 MB with redaction, throughput", ">= 0.5", figure,
                               mb / ma >= 0.5 ? "met" : "missed", "cat into /dev/null");
  std::printf("of which redacting the two held captures (2 x %zu bytes, 40 secrets): %.2f ms, %.1f%% of ours\n",
              pemberdax::agents::kOutputLimit + pemberdax::agents::kCaptureHeadroom, mc * 1e3, 100 * mc / ma);
  return 0;
}
