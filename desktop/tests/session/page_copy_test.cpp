// Saves made from a copy of the vault older than the one held: only what
// the page changed in its copy is taken, whatever else happened since.

#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"
#include "pemberdax/forms/vault_view.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/session/commit.hpp"
#include "pemberdax/session/save.hpp"
#include "pemberdax/session/view_marks.hpp"
#include "pemberdax/storage/vault_crypto.hpp"

namespace pemberdax::session::testing {
namespace {

// One collection the page saves: a record with an id and one text the test
// changes, put in or changed the way the page does (updated_at now).
struct Collection {
  const char* what;
  std::function<void(model::Vault&, const std::string& id, const std::string& text, DateTime now)> put;
  std::function<std::optional<std::string>(const model::Vault&, const std::string& id)> text_of;
  // The secret a record must still hold after the save, if any, and what
  // it starts with (the id follows).
  std::function<std::optional<std::string>(const model::Vault&, const std::string& id)> secret_of;
  const char* secret_prefix = "";
};

template <class R>
R* by_id(std::vector<R>& records, const std::string& id) {
  for (R& r : records)
    if (r.id == id) return &r;
  return nullptr;
}
template <class R>
const R* by_id(const std::vector<R>& records, const std::string& id) {
  for (const R& r : records)
    if (r.id == id) return &r;
  return nullptr;
}

const Collection kCollections[] = {
    {"entries",
     [](model::Vault& v, const std::string& id, const std::string& text, DateTime now) {
       model::VaultEntry* e = by_id(v.entries, id);
       if (e == nullptr) {
         e = &v.entries.emplace_back();
         e->id = id;
         e->vault_id = "personal";
         e->category = "Login";
         e->password = "pw-" + id;
       }
       e->name = text;
       e->updated_at = now;
     },
     [](const model::Vault& v, const std::string& id) -> std::optional<std::string> {
       const model::VaultEntry* e = by_id(v.entries, id);
       return e ? std::optional(e->name) : std::nullopt;
     },
     [](const model::Vault& v, const std::string& id) -> std::optional<std::string> {
       const model::VaultEntry* e = by_id(v.entries, id);
       return e ? e->password : std::nullopt;
     },
     "pw-"},
    {"passkeys",
     [](model::Vault& v, const std::string& id, const std::string& text, DateTime now) {
       model::StoredPasskey* p = by_id(v.stored_passkeys, id);
       if (p == nullptr) {
         p = &v.stored_passkeys.emplace_back();
         p->id = id;
         p->vault_id = "personal";
         p->relying_party_id = "rp.example";
         p->credential_id = "cred-" + id;
         p->user_handle = "uh";
         p->private_key_material = "PRIV-" + id;
         p->created_at = now;
       }
       p->user_name = text;
       p->updated_at = now;
     },
     [](const model::Vault& v, const std::string& id) -> std::optional<std::string> {
       const model::StoredPasskey* p = by_id(v.stored_passkeys, id);
       return p ? p->user_name : std::nullopt;
     },
     [](const model::Vault& v, const std::string& id) -> std::optional<std::string> {
       const model::StoredPasskey* p = by_id(v.stored_passkeys, id);
       return p ? p->private_key_material : std::nullopt;
     },
     "PRIV-"},
    {"vault infos",
     [](model::Vault& v, const std::string& id, const std::string& text, DateTime now) {
       model::VaultInfo* i = by_id(v.vaults, id);
       if (i == nullptr) {
         i = &v.vaults.emplace_back();
         i->id = id;
         i->kind = model::EnvironmentKind::work;
       }
       i->name = text;
       i->updated_at = now;
     },
     [](const model::Vault& v, const std::string& id) -> std::optional<std::string> {
       const model::VaultInfo* i = by_id(v.vaults, id);
       return i ? std::optional(i->name) : std::nullopt;
     },
     nullptr},
};

class PageCopyTest : public SessionFixture {
 protected:
  struct Copy {
    model::Vault vault;
    std::string mark;
  };
  // What the page holds after a view: the view's text read back by the
  // page's reader, and its mark.
  Copy view() {
    auto held = get_unlocked_vault_cmd(*session);
    EXPECT_TRUE(held && *held);
    forms::VaultView v = forms::vault_view_from_vault(std::move(**held));
    mark_view(*session, v);
    EXPECT_FALSE(v.view_mark.empty());
    auto parsed = json::json_value_from_slice(forms::vault_view_json(v));
    EXPECT_TRUE(parsed);
    auto page = forms::vault_from_json_value(std::move(*parsed));
    EXPECT_TRUE(page) << page.error().message();
    return {std::move(*page), v.view_mark};
  }
  DateTime later() {
    now_.seconds += 5;
    utc.set(now_);
    return now_;
  }
  model::Vault held() {
    return with_state([](SessionState& s) { return *s.vault; });
  }
  model::Vault file_vault() {
    const crypto::AccountKey k = with_state([](SessionState& s) { return *s.vault_key; });
    return storage::decrypt_vault(storage::read_vault_file(vault_path).value(), k).value();
  }
  // A vault with records "x" and "y", shown to the page (copy 0), then the
  // page's save of a new record "n" from that copy, then a change to "x"
  // that another device made (the sync's merge commits it the same way).
  Copy stale_copy(const Collection& c) {
    model::Vault v = storage::new_empty_vault();
    c.put(v, "x", "x as first shown", now_);
    c.put(v, "y", "y as first shown", now_);
    unlock_with(std::move(v));
    Copy first = view();
    model::Vault added = first.vault;
    c.put(added, "n", "added", later());
    auto saved = save_vault_cmd(*session, std::move(added), first.mark);
    EXPECT_TRUE(saved) << saved.error().message();
    const DateTime theirs = later();
    auto g = session->lock();
    EXPECT_TRUE(g);
    EXPECT_TRUE(commit_change(*g, [&](model::Vault& copy) -> Result<void> {
      c.put(copy, "x", "changed by another device", theirs);
      return {};
    }));
    return first;
  }

  DateTime now_ = from_unix_seconds(1'800'000'000);
};

// The stale copy lacks "n" and holds the old "x"; the page edits "y" in it.
TEST_F(PageCopyTest, AnOlderCopyChangesOnlyWhatThePageChanged) {
  for (const Collection& c : kCollections) {
    SCOPED_TRACE(c.what);
    Copy stale = stale_copy(c);
    c.put(stale.vault, "y", "edited on the page", later());
    auto saved = save_vault_cmd(*session, std::move(stale.vault), stale.mark);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_FALSE(saved->empty());
    for (const model::Vault& v : {held(), file_vault()}) {
      EXPECT_EQ(c.text_of(v, "n"), "added");
      EXPECT_EQ(c.text_of(v, "x"), "changed by another device");
      EXPECT_EQ(c.text_of(v, "y"), "edited on the page");
      if (c.secret_of) {
        for (const char* id : {"n", "x", "y"}) EXPECT_EQ(c.secret_of(v, id), c.secret_prefix + std::string(id)) << id;
      }
    }
    with_state([](SessionState& s) { lock_session_state(s); });
  }
}

// Without a copy to compare with (none named, a mark never given, or one a
// lock forgot) the page's records are taken as sent, but a record the page
// lacks still stays. The revert of "x" shows the copy was stale indeed.
TEST_F(PageCopyTest, WithoutAKnownCopyAbsenceStillKeepsTheRecord) {
  for (const Collection& c : kCollections) {
    for (const char* base : {"", "none", "unknown", "forgotten"}) {
      SCOPED_TRACE(std::string(c.what) + ", base " + base);
      Copy stale = stale_copy(c);
      std::optional<std::string_view> mark;
      if (std::string_view(base) == "unknown") mark = "0123456789abcdef01234567";
      if (std::string_view(base) == "forgotten") {
        mark = stale.mark;
        // A lock forgets every copy; the vault is opened again.
        model::Vault kept = held();
        with_state([](SessionState& s) { lock_session_state(s); });
        unlock_with(std::move(kept));
      }
      if (std::string_view(base) == "") mark = "";
      c.put(stale.vault, "y", "edited on the page", later());
      auto saved = save_vault_cmd(*session, std::move(stale.vault), mark);
      ASSERT_TRUE(saved) << saved.error().message();
      const model::Vault v = held();
      EXPECT_EQ(c.text_of(v, "n"), "added");
      EXPECT_EQ(c.text_of(v, "x"), "x as first shown");
      EXPECT_EQ(c.text_of(v, "y"), "edited on the page");
      with_state([](SessionState& s) { lock_session_state(s); });
    }
  }
}

// A save's own mark names the page's copy as sent: saving it again with one
// more change keeps what the back end holds for the rest.
TEST_F(PageCopyTest, TheSavesMarkNamesThePagesCopy) {
  const Collection& c = kCollections[0];
  Copy stale = stale_copy(c);
  model::Vault page = stale.vault;
  c.put(page, "y", "first edit", later());
  auto first = save_vault_cmd(*session, page, stale.mark);
  ASSERT_TRUE(first);
  c.put(page, "y", "second edit", later());
  auto second = save_vault_cmd(*session, page, *first);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  const model::Vault v = held();
  EXPECT_EQ(c.text_of(v, "n"), "added");
  EXPECT_EQ(c.text_of(v, "x"), "changed by another device");
  EXPECT_EQ(c.text_of(v, "y"), "second edit");
}

// Only the last few copies are remembered; a lock wipes them all.
TEST(ViewMarks, KeepsTheLastCopiesAndForgetsAllAtClear) {
  ViewMarks marks;
  RandomSource& random = system_random();
  std::vector<model::VaultEntry> entries(1);
  entries[0].id = "e";
  std::vector<std::string> names;
  for (std::size_t i = 0; i <= kKeptViewMarks; ++i) {
    entries[0].name = "v" + std::to_string(i);
    names.push_back(marks.add(marks.digests_of({}, entries, {}, random), random));
  }
  EXPECT_EQ(marks.find(names.front()), nullptr);
  const forms::PageCopy* last = marks.find(names.back());
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->unchanged(entries[0]));
  entries[0].name = "v0";
  EXPECT_FALSE(last->unchanged(entries[0]));
  EXPECT_NE(marks.find(names[1]), nullptr);
  marks.clear();
  for (const std::string& n : names) EXPECT_EQ(marks.find(n), nullptr);
}

}  // namespace
}  // namespace pemberdax::session::testing
