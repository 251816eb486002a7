#pragma once

// Two sides of a ratio timed back to back, their order swapped every pair,
// so a change in the machine's load falls on both; each figure comes with
// its spread, and every report says how loaded the machine was.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace pemberdax::bench {

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

inline Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

struct Pairs {
  std::vector<double> ours;
  std::vector<double> peer;
  std::vector<double> ratio;  // ours / peer, pair by pair
};

// `ours` and `peer` each return one measured figure (seconds, or a rate:
// the ratio is whatever the two figures make); a negative figure ends the
// run as failed and leaves what was measured.
template <class Ours, class Peer>
Pairs run_pairs(int pairs, Ours&& ours, Peer&& peer, bool* failed = nullptr) {
  Pairs p;
  for (int i = 0; i < pairs; ++i) {
    double a = 0;
    double b = 0;
    if (i % 2 == 0) {
      a = ours();
      b = peer();
    } else {
      b = peer();
      a = ours();
    }
    if (a < 0 || b <= 0) {
      if (failed) *failed = true;
      return p;
    }
    p.ours.push_back(a);
    p.peer.push_back(b);
    p.ratio.push_back(a / b);
  }
  return p;
}

template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  if (!f()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "min–median–max" of a figure with the given scale and precision.
inline std::string spread_text(const Spread& s, double scale = 1, int decimals = 2) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*f (%.*f-%.*f)", decimals, s.median * scale, decimals, s.min * scale, decimals,
                s.max * scale);
  return buf;
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM, ...); -1 when absent.
inline long status_kib(std::string_view field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// One line naming the machine's load, for figures that are only
// comparable between runs of like load.
inline std::string load_line() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  double five = 0;
  in >> one >> five;
  char buf[128];
  std::snprintf(buf, sizeof buf, "machine: %ld cores, load average %.2f (1 min), %.2f (5 min)",
                sysconf(_SC_NPROCESSORS_ONLN), one, five);
  return buf;
}

// The key derivation runs four lanes at once and slows more than the rest
// of an unlock on a busy machine, which flatters an unlock/derivation
// ratio. Its quiet time on this machine comes from BENCH_QUIET_KDF_MS when
// set (bench/FIGURES.md states the one its figures were taken at), else from the
// fastest derivation of this run; a median over 1.5 times that marks the
// ratio as not comparable.
inline double quiet_derivation_ms(const Spread& derivation_seconds, const char** source = nullptr) {
  if (const char* env = std::getenv("BENCH_QUIET_KDF_MS"); env && std::atof(env) > 0) {
    if (source) *source = "BENCH_QUIET_KDF_MS";
    return std::atof(env);
  }
  if (source) *source = "the fastest of this run";
  return derivation_seconds.min * 1000;
}

inline bool derivation_comparable(const Spread& derivation_seconds) {
  return derivation_seconds.median * 1000 <= 1.5 * quiet_derivation_ms(derivation_seconds);
}

inline std::string derivation_note(const Spread& derivation_seconds) {
  const char* source = nullptr;
  const double quiet_ms = quiet_derivation_ms(derivation_seconds, &source);
  char buf[256];
  std::snprintf(
      buf, sizeof buf, "derivation %s ms; quiet %.1f ms (%s)%s", spread_text(derivation_seconds, 1000, 1).c_str(),
      quiet_ms, source,
      derivation_comparable(derivation_seconds) ? "" : ": NOT COMPARABLE, the derivation ran over 1.5x its quiet time");
  return buf;
}

// A goal's verdict: a ratio or time at most `goal` meets it.
inline const char* verdict(double figure, double goal) { return figure <= goal ? "met" : "missed"; }

// A paired ratio's line: the ratio, each side's time, the goal and its
// verdict, the label padded to `width`.
inline void print_pairs(const char* label, int width, const Pairs& p, double goal) {
  const Spread r = spread_of(p.ratio);
  std::printf("%-*s %s  ours %s ms  floor %s ms  (goal %.2f: %s)\n", width, label, spread_text(r).c_str(),
              spread_text(spread_of(p.ours), 1000, 1).c_str(), spread_text(spread_of(p.peer), 1000, 1).c_str(), goal,
              verdict(r.median, goal));
}

// One line for each goal a benchmark prints, which bench/goal-table gathers
// into the run's table of every goal: the figure's row, the goal, the
// figure, its verdict (met, missed or not comparable) and the peer or floor
// it is measured against. No field holds a '|'.
inline void print_goal(const std::string& row, const std::string& goal, const std::string& figure,
                       const std::string& verdict, const std::string& peer) {
  std::printf("goal: %s | %s | %s | %s | %s\n", row.c_str(), goal.c_str(), figure.c_str(), verdict.c_str(),
              peer.c_str());
  std::fflush(stdout);
}

}  // namespace pemberdax::bench
