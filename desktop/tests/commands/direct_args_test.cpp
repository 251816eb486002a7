// Record arguments read straight from the argument text (the save command's
// whole vault) against the path they replace: the whole text parsed into a
// generic tree, the member read from it by the page's value rules. Each
// input must give the same record, or the same refusal word for word.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <tuple>

#include "binding.hpp"
#include "fixture.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/app/windows.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/forms/vault_view.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/model/json.hpp"
#include "random_vault.hpp"

namespace pemberdax::commands::detail {
namespace {

using VaultParam = Record<"vault", forms::VaultArg, VaultBound>;
constexpr std::string_view kSave = "save_vault_cmd";

struct Read {
  bool direct = false;  // the vault came from the text, not from a tree
  Got<model::Vault> got;
};

// As the save row reads its "vault".
Read read_now(std::string_view args) {
  app::NullEventSink events;
  app::NullWindowControl windows;
  Services services{{events, windows}, nullptr};
  std::tuple<std::optional<model::Vault>> slots;
  auto direct = direct_members<VaultParam>(slots, std::index_sequence<0>{});
  DropDirect drop{direct};
  json::Value parsed;
  model::WipeOnExit wipe{parsed};
  Call c{services, kSave, false, args, parsed, nullptr, std::nullopt, direct};
  if (auto refused = parse_arguments(c, kArgsSlackBytes + VaultParam::max_json_bytes))
    return {false, std::unexpected(*refused)};
  const bool taken = direct[0].taken;
  return {taken, VaultParam::get(c)};
}

// The path it replaces.
Got<model::Vault> read_before(std::string_view args) {
  const auto refuse = [](std::string_view e) -> Got<model::Vault> {
    return std::unexpected(invalid_args("vault", kSave, e));
  };
  auto parsed = json::json_value_from_slice(args);
  if (!parsed) return refuse(parsed.error().text());
  json::Value* v = parsed->is_object() ? parsed->as_object().find("vault") : nullptr;
  if (v == nullptr) return refuse("command save_vault_cmd missing required key vault");
  auto r = forms::vault_from_json_value(std::move(*v));
  if (!r) return refuse(r.error().message());
  return std::move(*r);
}

// Whether both paths agree; the difference otherwise.
::testing::AssertionResult same(std::string_view args, const Read& now) {
  const Got<model::Vault> before = read_before(args);
  if (before.has_value() != now.got.has_value())
    return ::testing::AssertionFailure() << "before: " << (before ? "a vault" : before.error())
                                         << ", now: " << (now.got ? "a vault" : now.got.error());
  if (!before && before.error() != now.got.error())
    return ::testing::AssertionFailure() << "before: " << before.error() << "\nnow:    " << now.got.error();
  if (!before) return ::testing::AssertionSuccess();
  // A vault list left out is the default one, stamped with the time it was
  // read at.
  model::Vault a = *before;
  model::Vault b = *now.got;
  for (std::size_t i = 0; i < std::min(a.vaults.size(), b.vaults.size()); ++i) {
    model::VaultInfo made = model::default_vault_info();
    made.updated_at = a.vaults[i].updated_at;
    if (a.vaults[i] == made) b.vaults[i].updated_at = a.vaults[i].updated_at;
  }
  if (a != b)
    return ::testing::AssertionFailure() << "before: " << json::to_json(a) << "\nnow:    " << json::to_json(b);
  return ::testing::AssertionSuccess();
}

std::string page_text(model::Vault v) { return forms::vault_view_json(forms::vault_view_from_vault(std::move(v))); }

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DirectArgumentBinding, BadAndOddInputsAnswerAsTheGenericPathDoes) {
  const std::string entry =
      R"({"id":"e","name":"n","category":"Login","updated_at":"2024-01-01T00:00:00Z","password":"pw"})";
  struct Case {
    const char* what;
    std::string args;
    bool direct;  // the page's ordinary forms must take the text path
  };
  const Case cases[] = {
      {"an empty vault", R"({"vault":{"entries":[]}})", true},
      {"one entry", R"({"vault":{"entries":[)" + entry + "]}}", true},
      {"the view's revisions passed over", R"({"vault":{"entries":[],"environment_revisions":[{"id":"x"}]}})", true},
      {"an enumeration as a one-key map",
       R"({"vault":{"entries":[],"vaults":[{"id":"v","name":"n",)"
       R"("kind":{"work":null},"updated_at":"2024-01-01T00:00:00Z"}]}})",
       true},
      {"other members beside it", R"({"a":[1,{"b":null}],"vault":{"entries":[]},"z":"\u00e9"})", true},
      {"the array form", R"({"vault":[[],[]]})", true},
      {"white space everywhere", " {\n\"vault\" :\t{ \"entries\" : [ ] } } \r\n", true},
      // Refused by every path, worded by the generic one.
      {"not UTF-8 in a key no field names", "{\"vault\":{\"entries\":[],\"\xff\":1}}", false},
      {"not UTF-8 in a text passed over", "{\"vault\":{\"entries\":[],\"x\":[\"\xc3\x28\"]}}", false},
      {"a lone surrogate passed over", R"({"vault":{"entries":[],"x":"\udc00"}})", false},
      {"a number out of range passed over", R"({"vault":{"entries":[],"x":[1e400]}})", false},
      {"a control byte passed over", "{\"vault\":{\"entries\":[],\"x\":\"a\tb\"}}", false},
      {"nesting at the limit", R"({"vault":{"entries":[],"x":)" + nested(125) + "}}", false},
      {"nesting past the limit", R"({"vault":{"entries":[],"x":)" + nested(126) + "}}", false},
      {"nesting past the limit beside it", R"({"vault":{"entries":[]},"x":)" + nested(127) + "}", false},
      {"garbage after the object", R"({"vault":{"entries":[]}} x)", false},
      {"a trailing comma", R"({"vault":{"entries":[]},})", false},
      {"a syntax error after it", R"({"vault":{"entries":[]},"x":})", false},
      {"cut short inside it", R"({"vault":{"entries":[)", false},
      {"a year past 9999 by its offset",
       R"({"vault":{"entries":[{"id":"e","name":"n","category":"c",)"
       R"("updated_at":"9999-12-31T23:30:00-01:00"}]}})",
       false},
      {"a year before 0 by its offset",
       R"({"vault":{"entries":[{"id":"e","name":"n","category":"c",)"
       R"("updated_at":"0000-01-01T00:30:00+01:00"}]}})",
       false},
      {"a missing field", R"({"vault":{"entries":[{"id":"e"}]}})", false},
      {"a wrong type", R"({"vault":{"entries":5}})", false},
      {"a number", R"({"vault":5})", false},
      {"null", R"({"vault":null})", false},
      {"absent", R"({"other":1})", false},
      {"arguments not an object", R"([{"vault":{"entries":[]}}])", false},
      // Accepted by the value rules, which keep the last of a repeated key.
      {"a field given twice", R"({"vault":{"entries":[],"entries":[)" + entry + "]}}", false},
      {"a field given twice in an entry",
       R"({"vault":{"entries":[{"id":"a","id":"e","name":"n","category":"c","updated_at":"2024-01-01T00:00:00Z"}]}})",
       false},
      {"the vault given twice, the first bad", R"({"vault":5,"vault":{"entries":[]}})", false},
      {"the vault given twice, the last bad", R"({"vault":{"entries":[]},"vault":5})", false},
      {"an enumeration map with its key twice",
       R"({"vault":{"entries":[],"vaults":[{"id":"v","name":"n",)"
       R"("kind":{"work":null,"work":null},"updated_at":"2024-01-01T00:00:00Z"}]}})",
       false},
      {"an enumeration map of two keys",
       R"({"vault":{"entries":[],"vaults":[{"id":"v","name":"n",)"
       R"("kind":{"work":null,"dev":null},"updated_at":"2024-01-01T00:00:00Z"}]}})",
       false},
  };
  for (const Case& c : cases) {
    const Read now = read_now(c.args);
    EXPECT_TRUE(same(c.args, now)) << c.what;
    EXPECT_TRUE(now.direct || !c.direct) << c.what;
  }
}

// Seeded random vaults (escapes, multi-byte texts, extreme integers, extra
// keys with nested numbers), in the page's view form and in the vault's
// own: equal records, read from the text.
TEST(DirectArgumentBinding, RandomVaultsGiveTheSameRecords) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    const model::Vault v = forms::testing::RandomVault(seed).vault();
    for (const std::string& body : {page_text(v), json::to_json(v)}) {
      const std::string args = R"({"vault":)" + body + "}";
      const Read now = read_now(args);
      EXPECT_TRUE(now.direct) << "seed " << seed;
      EXPECT_TRUE(same(args, now)) << "seed " << seed;
    }
  }
}

// Small vault texts changed a byte or a few at a time (cut, doubled,
// replaced by JSON punctuation, escapes or bytes that are not UTF-8): every
// mutant answers as the generic path does.
TEST(DirectArgumentBinding, MutatedTextsAnswerAsTheGenericPathDoes) {
  static constexpr std::string_view kPieces[] = {"{",
                                                 "}",
                                                 "[",
                                                 "]",
                                                 ",",
                                                 ":",
                                                 "\"",
                                                 "\\",
                                                 " ",
                                                 "0",
                                                 "-1",
                                                 "1e400",
                                                 "1.5",
                                                 "null",
                                                 "true",
                                                 "\\u00e9",
                                                 "\\udc00",
                                                 "\xff",
                                                 "\xc3",
                                                 "\x01",
                                                 "\"entries\"",
                                                 "\"id\"",
                                                 "{\"work\":null}",
                                                 "\"9999-12-31T23:59:59-01:00\""};
  std::mt19937_64 rng(27);
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    model::Vault v = forms::testing::RandomVault(seed).vault();
    v.entries.resize(std::min<std::size_t>(v.entries.size(), 2));
    const std::string base = R"({"vault":)" + page_text(std::move(v)) + "}";
    for (int round = 0; round < 150; ++round) {
      std::string text = base;
      for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
        const std::size_t at = rng() % text.size();
        switch (rng() % 4) {
          case 0:
            text.erase(at, 1 + rng() % 4);
            break;
          case 1:
            text.insert(at, kPieces[rng() % std::size(kPieces)]);
            break;
          case 2:
            text.replace(at, 1, kPieces[rng() % std::size(kPieces)]);
            break;
          default: {
            const std::size_t len = std::min<std::size_t>(1 + rng() % 24, text.size() - at);
            text.insert(at, text.substr(at, len));
          }
        }
        if (text.empty()) text = "{";
      }
      EXPECT_TRUE(same(text, read_now(text))) << text;
    }
  }
}

// The whole text is checked before any parameter reads, as before: a fault
// inside a member read from the text fails the row's first page parameter,
// with the generic reader's words; other rows whose records read from the
// text answer as the generic path does.
TEST(DirectArgumentBinding, AFaultInsideADirectMemberFailsTheFirstPageParameter) {
  app::RecordingEventSink events;
  app::NullWindowControl windows;
  session::testing::MemorySecrets secrets;
  session::Session session{session::SessionServices{.events = events, .secrets = secrets}};
  Services services{{events, windows}, &session};
  Dispatcher dispatcher{services};
  struct Case {
    std::string_view command, first_key;
    std::string args;
  };
  const Case cases[] = {
      {"share_with_user_cmd", "recipientEmail",
       "{\"recipientEmail\":\"r@x\",\"permissions\":{\"can_view\":true,\"zz\":\"\xff\"}}"},
      {"share_with_user_cmd", "recipientEmail",
       R"({"recipientEmail":"r@x","permissions":{"can_view":true,"zz":)" + nested(126) + "}}"},
      {"accept_shared_entry_cmd", "inboxItem", R"({"inboxItem":{"id":"i","zz":"\ud800"}})"},
      {"save_vault_cmd", "vault", R"({"vault":{"entries":[],"zz":-1e999}})"},
  };
  for (const Case& c : cases) {
    auto parsed = json::json_value_from_slice(c.args);
    ASSERT_FALSE(parsed) << c.args;
    const std::string want = json::to_json(invalid_args(c.first_key, c.command, parsed.error().text()));
    auto a = dispatcher.invoke(c.command, c.args);
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->resolved);
    EXPECT_EQ(a->kind, ErrorKind::invalid_input);
    EXPECT_EQ(a->json, want) << c.args;
  }
}

}  // namespace
}  // namespace pemberdax::commands::detail
