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
// lock forgot) a record that differs from the held one and is not newer
// than it is stale: the held version stays. A record the page lacks stays.
TEST_F(PageCopyTest, WithoutAKnownCopyStaleRecordsKeepTheHeldVersion) {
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
      for (const model::Vault& v : {held(), file_vault()}) {
        EXPECT_EQ(c.text_of(v, "n"), "added");
        EXPECT_EQ(c.text_of(v, "x"), "changed by another device");
        EXPECT_EQ(c.text_of(v, "y"), "edited on the page");
      }
      with_state([](SessionState& s) { lock_session_state(s); });
    }
  }
}

// Without a known copy, a change of a record that changed since cannot be
// told from a stale one: the save is refused and nothing is stored.
TEST_F(PageCopyTest, WithoutAKnownCopyAChangeOfAChangedRecordIsRefused) {
  for (const Collection& c : kCollections) {
    SCOPED_TRACE(c.what);
    Copy stale = stale_copy(c);
    c.put(stale.vault, "x", "edited on the page", later());
    c.put(stale.vault, "y", "also edited", now_);
    const std::uint64_t changes = with_state([](SessionState& s) { return s.local_change_count; });
    auto saved = save_vault_cmd(*session, std::move(stale.vault), std::nullopt);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), ErrorKind::stale_context);
    EXPECT_EQ(saved.error().message(), forms::kSaveFromUnknownCopy);
    EXPECT_EQ(with_state([](SessionState& s) { return s.local_change_count; }), changes);
    for (const model::Vault& v : {held(), file_vault()}) {
      EXPECT_EQ(c.text_of(v, "x"), "changed by another device");
      EXPECT_EQ(c.text_of(v, "y"), "y as first shown");
    }
    with_state([](SessionState& s) { lock_session_state(s); });
  }
}

model::VaultEntry* entry(model::Vault& v, std::string_view id) {
  for (model::VaultEntry& e : v.entries)
    if (e.id == id) return &e;
  return nullptr;
}
const model::VaultEntry* entry(const model::Vault& v, std::string_view id) {
  for (const model::VaultEntry& e : v.entries)
    if (e.id == id) return &e;
  return nullptr;
}

class EntryCopyTest : public PageCopyTest {
 protected:
  // One login "e", shown to the page.
  void SetUp() override {
    model::Vault v = storage::new_empty_vault();
    model::VaultEntry e = login("Bank", "first password");
    e.id = "e";
    e.updated_at = now_;
    v.entries.push_back(std::move(e));
    unlock_with(std::move(v));
  }
  // The sync's merge brings another device's change of "e".
  void change_elsewhere(const std::function<void(model::VaultEntry&)>& change) {
    const DateTime theirs = later();
    auto g = session->lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE(commit_change(*g, [&](model::Vault& copy) -> Result<void> {
      model::VaultEntry* e = entry(copy, "e");
      change(*e);
      e->updated_at = theirs;
      return {};
    }));
  }
  // The page's change of "e" in its copy, saved with the copy's mark.
  Result<std::string> save_from(Copy copy, const std::function<void(model::VaultEntry&)>& change,
                                std::optional<std::string_view> holder = std::nullopt) {
    model::VaultEntry* e = entry(copy.vault, "e");
    change(*e);
    e->updated_at = later();
    return save_vault_cmd(*session, std::move(copy.vault), copy.mark, holder);
  }
  std::vector<std::string> merged_events() {
    std::vector<std::string> out;
    for (const auto& ev : events.events())
      if (ev.name == kEventEntriesMerged) out.push_back(ev.payload_json);
    return out;
  }
  std::vector<std::optional<std::string>> history_passwords(const model::Vault& v) {
    std::vector<std::optional<std::string>> out;
    for (const model::EntrySnapshot& h : entry(v, "e")->history) out.push_back(h.password);
    return out;
  }
};

// A star on a copy older than a sync that brought another device's new
// password keeps that password.
TEST_F(EntryCopyTest, AStarOnAnOlderCopyKeepsAPasswordChangedSince) {
  Copy stale = view();
  change_elsewhere([](model::VaultEntry& e) { e.password = "their password"; });
  ASSERT_TRUE(save_from(std::move(stale), [](model::VaultEntry& e) { e.favorite = true; }));
  for (const model::Vault& v : {held(), file_vault()}) {
    const model::VaultEntry* e = entry(v, "e");
    EXPECT_EQ(e->password, "their password");
    EXPECT_TRUE(e->favorite);
    EXPECT_EQ(e->name, "Bank");
  }
  EXPECT_TRUE(merged_events().empty());  // nothing was replaced
}

// Two windows, each from the same copy, change different fields: both stay.
TEST_F(EntryCopyTest, TwoWindowsChangingDifferentFieldsBothStay) {
  Copy one = view();
  Copy two = view();
  ASSERT_TRUE(save_from(std::move(one), [](model::VaultEntry& e) { e.username = "new user"; }));
  ASSERT_TRUE(save_from(std::move(two), [](model::VaultEntry& e) { e.password = "new password"; }));
  for (const model::Vault& v : {held(), file_vault()}) {
    const model::VaultEntry* e = entry(v, "e");
    EXPECT_EQ(e->username, "new user");
    EXPECT_EQ(e->password, "new password");
    EXPECT_TRUE(history_passwords(v).empty());
  }
  EXPECT_TRUE(merged_events().empty());
}

// Both changed the same field: the later save's value wins and the value
// it replaces is kept in the entry's history; the person is told.
TEST_F(EntryCopyTest, TheSameFieldChangedTwiceKeepsTheReplacedValueInHistory) {
  Copy one = view();
  Copy two = view();
  ASSERT_TRUE(save_from(std::move(one), [](model::VaultEntry& e) { e.password = "from window one"; }));
  ASSERT_TRUE(save_from(std::move(two), [](model::VaultEntry& e) {
    e.password = "from window two";
    e.notes = "note";
  }));
  for (const model::Vault& v : {held(), file_vault()}) {
    const model::VaultEntry* e = entry(v, "e");
    EXPECT_EQ(e->password, "from window two");
    EXPECT_EQ(e->notes, "note");
    EXPECT_EQ(history_passwords(v), (std::vector<std::optional<std::string>>{"from window one"}));
  }
  EXPECT_EQ(merged_events(), (std::vector<std::string>{R"({"entries":[{"id":"e","name":"Bank"}]})"}));
}

// A delete made on a copy older than an edit of the entry's data does not
// erase the edit; a delete of an entry only starred since does.
TEST_F(EntryCopyTest, ADeleteOnAnOlderCopyKeepsAnEditMadeSince) {
  Copy stale = view();
  change_elsewhere([](model::VaultEntry& e) { e.password = "their password"; });
  const DateTime when = now_;
  ASSERT_TRUE(save_from(std::move(stale), [&](model::VaultEntry& e) { e.deleted_at = when; }));
  for (const model::Vault& v : {held(), file_vault()}) {
    const model::VaultEntry* e = entry(v, "e");
    EXPECT_FALSE(e->deleted_at);
    EXPECT_EQ(e->password, "their password");
  }
  EXPECT_EQ(merged_events().size(), 1u);

  Copy again = view();
  change_elsewhere([](model::VaultEntry& e) { e.favorite = true; });
  ASSERT_TRUE(save_from(std::move(again), [&](model::VaultEntry& e) { e.deleted_at = when; }));
  EXPECT_TRUE(entry(held(), "e")->deleted_at);
}

// An entry deleted since the page's copy comes back with the page's edit
// of its data; a star alone does not bring it back.
TEST_F(EntryCopyTest, AnEditOnAnOlderCopyBringsBackAnEntryDeletedSince) {
  Copy starred = view();
  Copy edited = view();
  change_elsewhere([&](model::VaultEntry& e) { e.deleted_at = now_; });
  ASSERT_TRUE(save_from(std::move(starred), [](model::VaultEntry& e) { e.favorite = true; }));
  EXPECT_TRUE(entry(held(), "e")->deleted_at);
  ASSERT_TRUE(save_from(std::move(edited), [](model::VaultEntry& e) { e.password = "kept"; }));
  for (const model::Vault& v : {held(), file_vault()}) {
    const model::VaultEntry* e = entry(v, "e");
    EXPECT_FALSE(e->deleted_at);
    EXPECT_EQ(e->password, "kept");
  }
  EXPECT_EQ(merged_events().size(), 1u);
}

// A window's own last copy stays known however many copies other windows
// are shown meanwhile; an anonymous copy is forgotten after the last few.
TEST_F(EntryCopyTest, AWindowsOwnCopyOutlivesOtherWindowsViews) {
  Copy mine = view();
  {
    auto held = get_unlocked_vault_cmd(*session);
    ASSERT_TRUE(held && *held);
    forms::VaultView v = forms::vault_view_from_vault(std::move(**held));
    mark_view(*session, v, "window-a");
    auto parsed = json::json_value_from_slice(forms::vault_view_json(v));
    mine = {std::move(*forms::vault_from_json_value(std::move(*parsed))), v.view_mark};
  }
  Copy anonymous = view();
  for (std::size_t i = 0; i < kKeptViewMarks + 1; ++i) (void)view();
  change_elsewhere([](model::VaultEntry& e) { e.password = "their password"; });
  ASSERT_TRUE(save_from(
      std::move(mine), [](model::VaultEntry& e) { e.favorite = true; }, "window-a"));
  EXPECT_EQ(entry(held(), "e")->password, "their password");
  EXPECT_TRUE(entry(held(), "e")->favorite);
  // The forgotten copy's star cannot be told from a stale copy: refused.
  auto refused = save_from(std::move(anonymous), [](model::VaultEntry& e) { e.favorite = false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::stale_context);
  EXPECT_TRUE(entry(held(), "e")->favorite);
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
  EXPECT_EQ(last->changed_fields(entries[0]), forms::FieldSet());
  entries[0].name = "v0";
  const std::optional<forms::FieldSet> changed = last->changed_fields(entries[0]);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->count(), 1u);
  entries[0].id = "other";
  EXPECT_EQ(last->changed_fields(entries[0]), std::nullopt);
  EXPECT_NE(marks.find(names[1]), nullptr);
  marks.clear();
  for (const std::string& n : names) EXPECT_EQ(marks.find(n), nullptr);
}

// A holder's last copy stays beside the recent ones; its next copy replaces
// it, and beyond the last few holders the least recent is forgotten.
TEST(ViewMarks, KeepsEachHoldersLastCopy) {
  ViewMarks marks;
  RandomSource& random = system_random();
  const std::vector<model::VaultEntry> entries(1);
  auto add = [&](std::optional<std::string_view> holder) {
    return marks.add(marks.digests_of({}, entries, {}, random), random, holder);
  };
  const std::string first = add("window-a");
  for (std::size_t i = 0; i < 2 * kKeptViewMarks; ++i) (void)add(std::nullopt);
  EXPECT_NE(marks.find(first), nullptr);
  const std::string second = add("window-a");
  for (std::size_t i = 0; i < kKeptViewMarks; ++i) (void)add(std::nullopt);
  EXPECT_EQ(marks.find(first), nullptr);
  EXPECT_NE(marks.find(second), nullptr);
  for (std::size_t i = 0; i < kKeptHolders; ++i) (void)add("window-" + std::to_string(i));
  for (std::size_t i = 0; i < kKeptViewMarks; ++i) (void)add(std::nullopt);
  EXPECT_EQ(marks.find(second), nullptr);
  // A name longer than a page's own is not a holder.
  const std::string too_long = add(std::string(kMaxHolderLength + 1, 'w'));
  for (std::size_t i = 0; i < kKeptViewMarks; ++i) (void)add(std::nullopt);
  EXPECT_EQ(marks.find(too_long), nullptr);
}

}  // namespace
}  // namespace pemberdax::session::testing
