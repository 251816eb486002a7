// What the dispatcher adds to a call: the same session operation through
// the table (name look-up, argument object, parameter reading, reply
// writing) and called directly. For the vault the direct path also writes
// the page's view, since any answer to the page has to.
//
//   pemberdax_dispatch_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <string>

#include "fixture.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/forms/vault_view.hpp"
#include "pemberdax/storage/records.hpp"

namespace {

namespace st = pemberdax::session::testing;

struct World {
  pemberdax::app::NullEventSink events;
  pemberdax::app::NullWindowControl windows;
  st::MemorySecrets secrets;
  pemberdax::session::Session session{pemberdax::session::SessionServices{.events = events, .secrets = secrets}};
  pemberdax::commands::Services services{{events, windows}, &session};
  pemberdax::commands::Dispatcher dispatcher{services};

  explicit World(int entries) {
    pemberdax::model::Vault v = pemberdax::storage::new_empty_vault();
    for (int i = 0; i < entries; ++i)
      v.entries.push_back(st::login("Entry " + std::to_string(i), "password-" + std::to_string(i),
                                    "https://site" + std::to_string(i) + ".example"));
    auto m = st::cheap_container(std::move(v));
    auto g = session.lock();
    g->state().vault_container = m.container;
    g->state().vault_key.emplace(m.account_key);
    g->state().vault.emplace(std::move(m.vault));
  }
};

World& world() {
  static World w(10'000);
  return w;
}

void is_unlocked_direct(benchmark::State& s) {
  World& w = world();
  for (auto _ : s) benchmark::DoNotOptimize(pemberdax::session::is_unlocked_cmd(w.session));
}
void is_unlocked_dispatched(benchmark::State& s) {
  World& w = world();
  for (auto _ : s) benchmark::DoNotOptimize(w.dispatcher.invoke("is_unlocked_cmd", "{}"));
}
void get_vault_direct(benchmark::State& s) {
  World& w = world();
  for (auto _ : s) {
    auto v = pemberdax::session::get_unlocked_vault_cmd(w.session);
    std::string json = pemberdax::forms::vault_view_json(pemberdax::forms::vault_view_from_vault(std::move(**v)));
    benchmark::DoNotOptimize(json);
  }
}
void get_vault_dispatched(benchmark::State& s) {
  World& w = world();
  for (auto _ : s) benchmark::DoNotOptimize(w.dispatcher.invoke("get_unlocked_vault_cmd", "{}"));
}

BENCHMARK(is_unlocked_direct);
BENCHMARK(is_unlocked_dispatched);
BENCHMARK(get_vault_direct)->Unit(benchmark::kMillisecond);
BENCHMARK(get_vault_dispatched)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
