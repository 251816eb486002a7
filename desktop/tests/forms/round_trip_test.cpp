// Seeded random vaults through the page and back: the view's text is JSON
// that Python's json module reads and writes back byte for byte, it reads
// back into the same view, writes the same bytes again, and saving it over
// the held vault gives the held vault.

#include <gtest/gtest.h>

#include <fstream>

#include "pemberdax/forms/page_rules.hpp"
#include "pemberdax/forms/vault_view.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/process.hpp"
#include "random_vault.hpp"

namespace pemberdax::forms {
namespace {

TEST(RoundTrip, RandomVaultsThroughThePage) {
  pemberdax::testing::TempDir dir("pdx-forms-view");
  const std::string lines_path = (dir.path() / "views.jsonl").string();
  std::ofstream lines(lines_path, std::ios::binary);
  for (std::uint64_t seed = 1; seed <= 150; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const model::Vault held = testing::RandomVault(seed).vault();
    const VaultView view = vault_view_from_vault(model::Vault(held));
    const std::string text = vault_view_json(view);
    lines << text << '\n';

    auto parsed = json::json_value_from_slice(text);
    ASSERT_TRUE(parsed) << parsed.error().text();
    auto page = vault_from_json_value(std::move(*parsed));
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(page->environments.empty());

    VaultView again = vault_view_from_vault(model::Vault(*page));
    again.environment_revisions = view.environment_revisions;
    EXPECT_EQ(again, view);
    EXPECT_EQ(vault_view_json(again), text);

    auto saved = prepare_vault_save(held, std::move(*page));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, held);
  }
  lines.close();
  auto checked = pemberdax::testing::run_python(
      {pemberdax::testing::source_path("desktop/tests/forms/view_check.py"), lines_path});
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, "ok 150\n");
}

// The desktop reads entries, snapshots and identity blocks by exactly the
// forms the vault model's own readers take: the same random, often broken,
// values give the same record or the same message from both.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}
  void mutate(json::Value& v, int depth = 0) {
    if (v.is_object()) {
      json::Object next;
      for (auto& [k, x] : v.as_object()) {
        const auto roll = rng_() % 20;
        if (roll == 0) continue;  // dropped
        if (roll == 1) {
          next.insert_or_assign(k, replacement());
        } else {
          if (depth < 3) mutate(x, depth + 1);
          next.insert_or_assign(k, std::move(x));
        }
      }
      if (rng_() % 10 == 0) next.insert_or_assign(rng_() % 2 ? "Name" : "extra", replacement());
      v = json::Value(std::move(next));
    } else if (v.is_array()) {
      for (auto& x : v.as_array()) {
        if (depth < 3) mutate(x, depth + 1);
      }
    }
  }
  // The record as an array of its values, cut or lengthened.
  json::Value as_array(const json::Value& object, const std::vector<std::string_view>& keys) {
    json::Array a;
    for (auto key : keys) {
      const json::Value* x = object.as_object().find(key);
      a.push_back(x ? *x : json::Value());
    }
    const auto roll = rng_() % 4;
    if (roll == 0 && !a.empty()) a.resize(rng_() % a.size());
    if (roll == 1) a.push_back(json::Value());
    return json::Value(std::move(a));
  }

 private:
  json::Value replacement() {
    switch (rng_() % 8) {
      case 0:
        return json::Value();
      case 1:
        return json::Value(true);
      case 2:
        return json::Value::i64(-1);
      case 3:
        return json::Value::f64(1.5);
      case 4:
        return json::Value("2024-03-01T10:00:00+02:00");
      case 5:
        return json::Value("not a date");
      case 6:
        return json::Value(json::Array{});
      default:
        return json::Value(json::Object{});
    }
  }
  std::mt19937_64 rng_;
};

template <class R>
std::string page_verdict(json::Value v) {
  auto r = from_page_value<R>(std::move(v));
  return r ? "ok " + json::to_json(*r) : std::string(r.error().kind_text());
}
template <class R>
std::string core_verdict(json::Value v) {
  auto r = json::Codec<R>::from_value(std::move(v));
  return r ? "ok " + json::to_json(*r) : std::string(r.error().kind_text());
}

template <class R>
std::vector<std::string_view> keys_of() {
  std::vector<std::string_view> keys;
  std::apply([&](const auto&... f) { (keys.push_back(f.key), ...); }, json::RecordTraits<R>::fields);
  return keys;
}

TEST(RoundTrip, EntryReadersAgreeWithTheModelsReaders) {
  int failures_seen = 0;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    testing::RandomVault gen(seed);
    Mutator m(seed);
    const model::VaultEntry entry = gen.entry();
    json::Value value = model::to_value(entry);
    m.mutate(value);
    json::Value array = m.as_array(value, keys_of<model::VaultEntry>());
    for (json::Value* v : {&value, &array}) {
      const std::string page = page_verdict<model::VaultEntry>(*v);
      EXPECT_EQ(page, core_verdict<model::VaultEntry>(*v)) << json::to_json_string(*v);
      failures_seen += page.starts_with("ok") ? 0 : 1;
    }
    if (!entry.history.empty()) {
      json::Value snap = model::to_value(entry.history[0]);
      m.mutate(snap);
      EXPECT_EQ(page_verdict<model::EntrySnapshot>(snap), core_verdict<model::EntrySnapshot>(snap));
      json::Value snap_array = m.as_array(snap, keys_of<model::EntrySnapshot>());
      EXPECT_EQ(page_verdict<model::EntrySnapshot>(snap_array), core_verdict<model::EntrySnapshot>(snap_array));
    }
    if (entry.identity) {
      json::Value id = m.as_array(model::to_value(*entry.identity), keys_of<model::IdentityFields>());
      EXPECT_EQ(page_verdict<model::IdentityFields>(id), core_verdict<model::IdentityFields>(id));
    }
  }
  // The mutations must reach the failure paths, or the comparison says little.
  EXPECT_GT(failures_seen, 100);
}

}  // namespace
}  // namespace pemberdax::forms
