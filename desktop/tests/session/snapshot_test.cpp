// Taking the session mutex again after work done without it: which changes
// of the session each rule notices.

#include "pemberdax/session/snapshot.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fixture.hpp"

namespace pemberdax::session::testing {
namespace {

class SnapshotTest : public SessionFixture {
 protected:
  // Fills just the fields that the rules below can compare. No token is set and no vault is
  // opened.
  void sign_in(std::string email = "a@example.com", std::string server = "https://cloud.example") {
    auto g = session->lock();
    g->state().email = std::move(email);
    g->state().server_url = std::move(server);
    g->state().vault_path = vault_path;
  }
};

TEST_F(SnapshotTest, EachRuleNoticesWhatItNamesAndNothingElse) {
  using Change = std::function<void(SessionState&)>;
  // The with_ calls work on a const object, so the rows can build on this base rule without
  // altering it for the next row.
  const SameSession gens = SameSession::generations();
  const struct {
    const char* what;
    Change change;
    SameSession rule;
    bool unchanged;
  } cases[] = {
      {"nothing", [](SessionState&) {}, gens.with_email(Match::equal).with_vault_path(Match::equal), true},
      {"vault locked", [](SessionState& s) { lock_session_state(s); }, gens, false},
      {"vault locked, sign-in only", [](SessionState& s) { lock_session_state(s); }, SameSession::auth_only(), true},
      {"signed out", [](SessionState& s) { clear_cloud_session(s); }, SameSession::plaintext_only(), false},
      {"e-mail in other case, exact", [](SessionState& s) { s.email = "A@example.com"; }, gens.with_email(Match::equal),
       false},
      {"e-mail in other case, account", [](SessionState& s) { s.email = "A@example.com"; },
       gens.with_email(Match::same_account), true},
      {"e-mail gone, account", [](SessionState& s) { s.email.reset(); }, gens.with_email(Match::same_account), true},
      {"e-mail gone, exact", [](SessionState& s) { s.email.reset(); }, gens.with_email(Match::equal), false},
      {"other server", [](SessionState& s) { s.server_url = "https://other.example"; },
       gens.with_server_url(Match::equal), false},
      {"other server, not compared", [](SessionState& s) { s.server_url = "https://other.example"; }, gens, true},
      {"path gone, absent allowed", [](SessionState& s) { s.vault_path.reset(); },
       gens.with_vault_path(Match::absent_or_equal), true},
      {"path gone, equal", [](SessionState& s) { s.vault_path.reset(); }, gens.with_vault_path(Match::equal), false},
      {"same path spelled with a trailing dot", [this](SessionState& s) { s.vault_path = vault_path / "."; },
       gens.with_vault_path(Match::equal), false},
      {"other path", [](SessionState& s) { s.vault_path = "/elsewhere/vault.db"; },
       gens.with_vault_path(Match::absent_or_equal), false},
      {"vault not open", [](SessionState&) {}, gens.with_vault_open(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new session per row, so that a change or a raised generation from one row can't decide the
    // next.
    session = make_session();
    sign_in();
    SessionSnapshot snap;
    {
      // The guard must be gone before the relock below, which takes the same mutex; hence the
      // inner blocks.
      auto g = session->lock();
      snap = SessionSnapshot::of(g->state());
    }
    {
      auto g = session->lock();
      c.change(g->state());
    }
    // Two layers of answer: the outer result fails if the lock can't be had at all, the inner
    // optional is empty if the rule saw a change.
    auto relocked = relock_if_unchanged(*session, snap, c.rule);
    ASSERT_TRUE(relocked);
    EXPECT_EQ(relocked->has_value(), c.unchanged);
    // Drops the guard if there is one; otherwise try_lock would fail in the rows that count as
    // unchanged.
    relocked->reset();
    // The mutex is free again either way.
    EXPECT_TRUE(session->try_lock().has_value());
  }
}

TEST_F(SnapshotTest, AChangedSessionFailsWithTheCallersTextAPoisonedOneWithItsOwn) {
  sign_in();
  SessionSnapshot snap;
  {
    auto g = session->lock();
    snap = SessionSnapshot::of(g->state());
    // Locking the vault right after the snapshot makes the snapshot stale for the generations
    // rule.
    lock_session_state(g->state());
  }
  auto changed = relock_unchanged(*session, snap, SameSession::generations(), "Session changed meanwhile");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "Session changed meanwhile");

  try {
    auto g = session->lock();
    // The guard is destroyed while the exception unwinds, and that marks the session as poisoned.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Under auth_only a locked vault counts as unchanged, as the table above shows, so this failure
  // can come from the poisoning alone and the caller's text must not appear.
  auto poisoned = relock_unchanged(*session, snap, SameSession::auth_only(), "unused");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), kSessionLockPoisoned);
}

}  // namespace
}  // namespace pemberdax::session::testing
