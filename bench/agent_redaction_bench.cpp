// The redaction set of one agent run over a 10,000-entry vault: every
// password, Secret Key, TOTP secret and old password of the entries and
// every environment value (add_vault_secrets, then settled, as the first
// redaction reads it), and both full captures redacted with it. Against
// two peers of the same run, interleaved: a plain copy of the same secrets
// into a vector of strings, and the run's own sandboxed spawn of /bin/true.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "paired.hpp"
#include "pemberdax/agents/capture.hpp"
#include "pemberdax/agents/redaction.hpp"
#include "pemberdax/agents/sandbox.hpp"
#include "pemberdax/storage/records.hpp"
#include "scratch_dir.hpp"

namespace {

namespace agents = pemberdax::agents;
namespace model = pemberdax::model;
using pemberdax::bench::run_pairs;
using pemberdax::bench::seconds_of;
using pemberdax::bench::spread_of;
using pemberdax::bench::spread_text;

// Each entry gets a current and an old password and every second one a TOTP secret, so with the
// 500 environment values 25,500 strings are drawn.
constexpr int kEntries = 10'000;

// Reproducible letters and digits of a given length.
std::string drawn(std::uint64_t& state, std::size_t n, std::string_view alphabet) {
  std::string out(n, '\0');
  for (char& c : out) {
    // A linear congruential step that wraps modulo 2^64. The state is the caller's, so successive
    // calls continue one sequence instead of repeating it.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods, so the upper 31 bits pick the
    // letter. With 32 letters, an upper value of 70 picks index 6.
    c = alphabet[(state >> 33) % alphabet.size()];
  }
  return out;
}

model::Vault big_vault() {
  constexpr std::string_view kAny = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#%&*+-=?@^_";
  constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // A fixed seed gives the same drawn secrets on each run, which keeps runs comparable.
  std::uint64_t state = 42;
  model::Vault v = pemberdax::storage::new_empty_vault();
  v.entries.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    model::VaultEntry e =
        pemberdax::storage::new_vault_entry("entry " + std::to_string(i), "user" + std::to_string(i),
                                            drawn(state, 20, kAny), std::nullopt, std::nullopt, "Login");
    if (i % 2 == 0) e.totp_secret = drawn(state, 32, kBase32);
    // The snapshot starts empty and gets a password alone, enough to add one old secret per entry.
    e.history.push_back(model::EntrySnapshot{});
    e.history.back().password = drawn(state, 16, kAny);
    v.entries.push_back(std::move(e));
  }
  // 50 environments of 10 variables give 500 further values of 24 characters.
  for (int i = 0; i < 50; ++i) {
    model::Environment env;
    env.id = "env-" + std::to_string(i);
    env.name = env.id;
    for (int j = 0; j < 10; ++j)
      env.variables.push_back({"VAR_" + std::to_string(j),
                               model::EnvironmentValue{pemberdax::SecretString(drawn(state, 24, kAny))}, j % 2 == 0});
    v.environments.push_back(std::move(env));
  }
  return v;
}

// A full capture of ordinary output with a few secrets in it.
std::string capture(const model::Vault& v) {
  const std::size_t held = agents::kOutputLimit + agents::kCaptureHeadroom;
  std::string text;
  for (std::size_t i = 0; text.size() < held; ++i) {
    text += "line " + std::to_string(i) + ": building target " + std::to_string(i * 7) + " ok\n";
    if (i % 97 == 0) text += "leak " + *v.entries[i % v.entries.size()].password + "\n";
  }
  // Cut to the exact held size, which may split the last line.
  text.resize(held);
  return text;
}

}  // namespace

int main() {
  const model::Vault vault = big_vault();
  const std::string text = capture(vault);
  // Declared before the lambdas that hold it by reference, and alive until the last spawn is over.
  pemberdax::bench::ScratchDir scratch;
  const agents::SandboxPlan plan;

  std::size_t listed = 0;
  // Starts from an empty list on each call, so the cost of building is paid in every sample. The
  // same text stands for both output streams.
  auto build_and_redact = [&] {
    agents::RedactionList list;
    agents::add_vault_secrets(list, vault);
    listed = list.values().size();
    const auto r = agents::redact_streams(text, text, list);
    // Doubles as a correctness check: false when the output came back empty or still holds entry
    // 0's password.
    return !r.out.empty() && r.out.find(*vault.entries[0].password) == std::string::npos;
  };
  // The building half alone. Reading the values after filling the list counts the settling that
  // the first redaction would otherwise cause.
  auto build_only = [&] {
    agents::RedactionList list;
    agents::add_vault_secrets(list, vault);
    return !list.values().empty();
  };
  // The floor for gathering the secrets: same walk over entries, history and environments, but
  // with no lookup structure built.
  auto plain_copy = [&] {
    std::vector<std::string> copy;
    for (const auto& e : vault.entries) {
      if (e.password) copy.push_back(*e.password);
      if (e.totp_secret) copy.push_back(*e.totp_secret);
      for (const auto& h : e.history)
        if (h.password) copy.push_back(*h.password);
    }
    for (const auto& env : vault.environments)
      for (const auto& var : env.variables) copy.emplace_back(var.value.literal.view());
    // The copies are wiped before they are freed, and that wiping is part of the measured time.
    for (auto& s : copy) pemberdax::zeroize_string(s);
    return !copy.empty();
  };
  auto spawn = [&] {
    // A fresh launch for each call, because sandbox_launch rewrites the one it is given.
    agents::ChildLaunch launch{"/bin/true", {}, std::nullopt, {{"PATH", "/usr/bin:/bin"}}};
    if (!agents::sandbox_launch(launch, scratch.path(), plan)) return false;
    const auto outcome = agents::run_child(launch, agents::ExecutionLimits{});
    return outcome && outcome->kind == agents::WaitKind::exited && outcome->exit_code == 0;
  };

  // Once each first: the sandbox is probed and the tables warmed.
  if (!build_and_redact() || !plain_copy()) {
    std::fprintf(stderr, "agent_redaction_bench: the redaction did not take the secret out\n");
    return 1;
  }
  // A failure here means the sandbox can't be used on this machine; it drops the spawn comparison
  // below without failing the benchmark.
  const bool sandboxed = spawn();
  constexpr int kPairs = 9;
  bool failed = false;
  // One failed flag is shared by all the comparisons and decides the exit status at the end.
  const auto vs_copy = run_pairs(
      kPairs, [&] { return seconds_of(build_only); }, [&] { return seconds_of(plain_copy); }, &failed);
  // Measured against the copy again rather than reusing the earlier samples, so both sides of each
  // ratio come from neighbouring runs.
  const auto whole_vs_copy = run_pairs(
      kPairs, [&] { return seconds_of(build_and_redact); }, [&] { return seconds_of(plain_copy); }, &failed);
  std::printf("%s\n", pemberdax::bench::load_line().c_str());
  // The samples are in seconds, so 1e3 scales them to milliseconds; the ratio is printed unscaled.
  std::printf(
      "redaction set of one run, %d entries (%zu values): built in %s ms; a plain copy of the same secrets %s ms;"
      " ratio %s\n",
      kEntries, listed, spread_text(spread_of(vs_copy.ours), 1e3).c_str(),
      spread_text(spread_of(vs_copy.peer), 1e3).c_str(), spread_text(spread_of(vs_copy.ratio)).c_str());
  std::printf("built and both captures (2 x %zu bytes) redacted: %s ms, ratio to the plain copy %s\n", text.size(),
              spread_text(spread_of(whole_vs_copy.ours), 1e3).c_str(),
              spread_text(spread_of(whole_vs_copy.ratio)).c_str());
  if (sandboxed) {
    const auto vs_spawn = run_pairs(
        kPairs, [&] { return seconds_of(build_and_redact); }, [&] { return seconds_of(spawn); }, &failed);
    std::printf("against the run's own sandboxed spawn of /bin/true (%s ms): ratio %s\n",
                spread_text(spread_of(vs_spawn.peer), 1e3).c_str(), spread_text(spread_of(vs_spawn.ratio)).c_str());
    // Of that spawn, the plan alone: the session's sockets looked for and
    // the mounts written out.
    std::size_t mounts = 0;
    // Times sandbox_launch without run_child, against the complete spawn, to show what share
    // preparing the launch takes.
    const auto plan_vs_spawn = run_pairs(
        kPairs,
        [&] {
          return seconds_of([&] {
            agents::ChildLaunch launch{"/bin/true", {}, std::nullopt, {{"PATH", "/usr/bin:/bin"}}};
            const bool ok = agents::sandbox_launch(launch, scratch.path(), plan).has_value();
            // Overwritten on each run, so the printed count is that of the last one.
            mounts = launch.args.size();
            return ok;
          });
        },
        [&] { return seconds_of(spawn); }, &failed);
    std::printf("of which the sandbox's plan (%zu arguments): %s ms, ratio %s\n", mounts,
                spread_text(spread_of(plan_vs_spawn.ours), 1e3).c_str(),
                spread_text(spread_of(plan_vs_spawn.ratio)).c_str());
  } else {
    std::printf("(no sandbox here: the spawn peer is skipped)\n");
  }
  return failed ? 1 : 0;
}
