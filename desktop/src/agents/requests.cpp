/*
 * Carries an agent's request from filing through a person's answer to its run. Filing checks the
 * payload, fixes the program and the digest, and stores the request as pending; with the vault
 * locked it waits for the unlock first. An approval compares the digest shown, moves the request
 * to running through claim_for_run, and hands a copy to run_claimed_agent_request. The request
 * map's mutex guards each status change, and where the session lock is needed as well it is taken
 * first. Audit lines, events and runs happen outside the map's lock.
 */
#include "pemberdax/agents/requests.hpp"

#include <algorithm>

#include "pemberdax/agents/agent_names.hpp"
#include "pemberdax/agents/audit_log.hpp"
#include "pemberdax/agents/environment_rules.hpp"
#include "pemberdax/agents/execution.hpp"
#include "pemberdax/agents/json_forms.hpp"
#include "pemberdax/agents/redaction.hpp"
#include "pemberdax/agents/references.hpp"
#include "pemberdax/agents/registry.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/hash.hpp"
#include "pemberdax/json/writer.hpp"

namespace pemberdax::agents {
namespace {

// What the audit keeps of the extra variables: references as written,
// literals unless their name says they are secret.
forms::ExtraEnv audited_env(const forms::ExtraEnv& env) {
  // A token variable set to a reference keeps that reference, while the same variable with a
  // literal value gets the marker. Under an ordinary name the value stays as it is.
  forms::ExtraEnv out;
  for (const auto& [name, value] : env)
    out.emplace(
        name, is_secret_reference(value) || !is_secret_like_variable_name(name) ? value : std::string(kRedactedMarker));
  return out;
}

// The creation and approval lines.
RequestAuditLine request_line(const AgentContext& ctx, std::string_view action, const AgentRequest& r,
                              std::string_view decision) {
  return RequestAuditLine{std::string(action),
                          r.agent_id,
                          r.agent_name,
                          r.approval_digest,
                          r.args,
                          r.command,
                          r.cwd,
                          std::string(decision),
                          r.domain,
                          r.shown_entry_id,
                          r.entry_ref,
                          audited_env(r.extra_env),
                          r.program,
                          r.request_id,
                          ctx.env->unix_now()};
}

ShortAuditLine short_line(const AgentContext& ctx, std::string_view action, const AgentRequest& r,
                          std::string_view decision) {
  return ShortAuditLine{std::string(action),   r.agent_id,   r.agent_name,       r.command,
                        std::string(decision), r.request_id, ctx.env->unix_now()};
}

void mark_ended(AgentRequest& r, AgentRequestStatus s, MonoInstant now) {
  r.status = s;
  // The end time starts the retention that drop_stale measures, so a status that ends a request
  // should be set through here.
  r.ended = now;
}

// Requests that ended (or timed out undecided) a while ago go.
void drop_stale(AgentRequestMap& m, MonoInstant now) {
  // With a lifetime of 5 minutes and a retention of 10, an undecided request would go after 15,
  // and one denied in minute 2 after 12. Approved and running requests without an end time stay,
  // whatever their age.
  std::erase_if(m.requests, [&](const auto& kv) {
    const AgentRequest& r = kv.second;
    if (r.ended) return over_time(*r.ended, now, kEndedRequestRetention);
    return r.status == AgentRequestStatus::pending &&
           over_time(r.created, now, kRequestLifetime + kEndedRequestRetention);
  });
}

bool is_live(const AgentRequest& r, MonoInstant now) { return !over_time(r.created, now, kRequestLifetime); }

// The claim given back, unrun, by the approval that holds it.
void release_claim(const AgentContext& ctx, std::string_view request_id) {
  std::lock_guard lock(ctx.requests->mutex);
  // Checked again under the lock: a request that is gone or no longer running has no claim to give
  // back.
  if (auto it = ctx.requests->requests.find(request_id);
      it != ctx.requests->requests.end() && it->second.status == AgentRequestStatus::running) {
    // An agent revoked meanwhile gets nothing left to execute.
    if (ctx.requests->revoked.contains(it->second.agent_id))
      mark_ended(it->second, AgentRequestStatus::denied, ctx.env->mono_now());
    else
      it->second.status = AgentRequestStatus::approved;
  }
}

std::string approval_error_text(AgentApprovalError e, bool after_unlock) {
  switch (e) {
    case AgentApprovalError::AlreadyDenied:
      return std::string(kRequestAlreadyDenied);
    case AgentApprovalError::NotFound:
      // After an unlock the caller asked for a waiting request, so the same error gets the wording
      // for that case.
      return std::string(after_unlock ? kNotAwaitingUnlock : kRequestNotFound);
    case AgentApprovalError::Expired:
      return std::string(kRequestExpired);
    case AgentApprovalError::VaultLocked:
      return std::string(kVaultIsLocked);
    case AgentApprovalError::AlreadyApproved:
      return std::string(kRequestAlreadyApproved);
    case AgentApprovalError::Running:
      return std::string(kRequestRunning);
    case AgentApprovalError::Revoked:
      return std::string(kRequestOfRevokedAgent);
  }
  // Reached just for a value outside the enum, as each listed error returns above.
  return std::string(kRequestNotFound);
}

// The window must say what it showed: an approval without the digest, or
// with another one, runs nothing.
Result<void> compare_shown_digest(const AgentRequest& r, std::string_view shown) {
  if (shown.empty()) return fail(std::string(kApprovalDigestRequired), ErrorKind::invalid_input);
  // Compared in constant time, so the answer does not tell how much of the digest was right.
  if (!constant_time_equal(r.approval_digest, shown))
    return fail(std::string(kRequestChangedSinceShown), ErrorKind::invalid_input);
  return {};
}

Result<void> check_shown_digest(const AgentContext& ctx, std::string_view request_id, std::string_view shown) {
  // Tested before the look-up, so a call without a digest gets the same answer whether or not the
  // request exists.
  if (shown.empty()) return fail(std::string(kApprovalDigestRequired), ErrorKind::invalid_input);
  std::lock_guard lock(ctx.requests->mutex);
  const auto it = ctx.requests->requests.find(request_id);
  if (it == ctx.requests->requests.end()) return {};  // the approval step says what is wrong
  return compare_shown_digest(it->second, shown);
}

// Looks the entry up in the open vault and makes the digest cover it.
void resolve_shown_entry(AgentRequest& r, const model::Vault& vault) {
  // Cleared first, so that a look-up which finds nothing cannot leave an earlier entry on the
  // request.
  r.shown_entry_id.reset();
  r.shown_entry_name.reset();
  if (auto chosen = choose_entry(vault, r.entry_ref, r.domain); chosen && *chosen) {
    r.shown_entry_id = (*chosen)->id;
    r.shown_entry_name = (*chosen)->name;
  }
  // Also set when no entry was found: the look-up has been done, and "no entry" is then what the
  // person is shown.
  r.entry_resolved = true;
  // Last, because the digest covers the entry id set above.
  r.approval_digest = approval_digest(r);
}

// A place among the automatic runs on filing threads, taken under the
// map's lock together with the filing and given back when the filing ends,
// however it ends: the count is of threads held, whatever the request's
// status does meanwhile.
class FilerRunPlace {
 public:
  // Starts without a place, so one that was never taken gives nothing back. Copying is ruled out
  // because two holders would return the same place twice.
  FilerRunPlace() = default;
  FilerRunPlace(const FilerRunPlace&) = delete;
  FilerRunPlace& operator=(const FilerRunPlace&) = delete;
  ~FilerRunPlace() {
    if (!map_) return;
    // Locks the map's mutex, so a place that was taken must not be destroyed while the same thread
    // holds that lock.
    std::lock_guard lock(map_->mutex);
    // The agent's entry goes when its count reaches zero, so the map lists just the agents that
    // hold threads now.
    if (const auto it = map_->filer_runs.find(agent_id_); it != map_->filer_runs.end() && --it->second == 0)
      map_->filer_runs.erase(it);
    --map_->filer_runs_total;
  }

  // Under the map's lock.
  Result<void> take(AgentRequestMap& m, std::string_view agent_id) {
    // Both limits are tested before either counter moves, so a refusal leaves nothing to undo.
    const auto it = m.filer_runs.find(agent_id);
    if (it != m.filer_runs.end() && it->second >= kFilerRunsPerAgent)
      return fail(std::string(kAgentRunsBusy), ErrorKind::busy, 429);
    if (m.filer_runs_total >= kFilerRunsInAll) return fail(std::string(kAllRunsBusy), ErrorKind::busy, 429);
    ++m.filer_runs[std::string(agent_id)];
    ++m.filer_runs_total;
    // Set after the counters, so a place counts as taken, for the destructor and for operator
    // bool, just when there is something to give back.
    map_ = &m;
    agent_id_ = agent_id;
    return {};
  }
  explicit operator bool() const { return map_ != nullptr; }

 private:
  AgentRequestMap* map_ = nullptr;
  std::string agent_id_;
};

// Under the map's lock: whether one more request of this agent may be
// kept. Its stamp in the minute's window is taken only when it is.
Result<void> admit_filing(AgentRequestMap& m, const std::string& agent_id, MonoInstant now) {
  // Timed-out requests are not counted, though drop_stale keeps them for a while after their
  // lifetime. Otherwise they would block the agent longer than they can be approved.
  const auto waiting = std::count_if(m.requests.begin(), m.requests.end(), [&](const auto& kv) {
    const AgentRequest& r = kv.second;
    return r.agent_id == agent_id && r.status == AgentRequestStatus::pending && is_live(r, now);
  });
  // With a limit of 3, the third request is kept while two wait and the fourth is refused.
  if (static_cast<std::size_t>(waiting) >= kPendingRequestsPerAgent)
    return fail(std::string(kAgentRequestsWaiting), ErrorKind::busy, 429);
  if (!m.filings.hit(agent_id, kRequestsPerAgentPerMinute))
    return fail(std::string(kAgentRequestsTooFast), ErrorKind::busy, 429);
  return {};
}

// Declared early for create_agent_request. The definitions are in a later unnamed namespace, which
// is the same one within this source.
std::expected<AgentRequest, AgentApprovalError> claim_for_run(const AgentContext& ctx, bool unlocked,
                                                              std::string_view request_id);
void audit_approval(const AgentContext& ctx, AgentRequest& claimed);

}  // namespace

// Builds the text from the record it is given and takes no lock, so callers pass a copy of their
// own and not a record still in the map.
std::string agent_request_event_payload(const AgentRequest& r, std::uint64_t now) {
  AgentRequestEventJson e;
  // Who asks, beyond a name another agent could copy.
  e.agent_fingerprint = agent_fingerprint(r.agent_id);
  e.agent_id = r.agent_id;
  e.agent_name = r.agent_name;
  e.agent_registered_at = r.agent_registered_at;
  e.approval_digest = r.approval_digest;
  e.args = r.args;
  e.awaiting_unlock = r.awaiting_unlock;
  e.command = r.command;
  // The caller's Unix time, since r.created is a monotonic instant with no meaning as a date. A
  // request presented after an unlock thus carries the time of that presentation.
  e.created_at = now;
  e.cwd = r.cwd;
  e.domain = r.domain;
  // What the person approves: the program that runs, the variables as the
  // agent wrote them (references unresolved), the entry whose credentials go in.
  if (r.shown_entry_id) e.entry = ShownEntryJson{*r.shown_entry_id, r.shown_entry_name};
  e.entry_ref = r.entry_ref;
  e.entry_resolved = r.entry_resolved;
  e.env = r.extra_env;
  for (const auto& [name, value] : r.extra_env) e.env_keys.push_back(name);
  e.program = r.program;
  e.request_id = r.request_id;
  std::string out;
  json::Codec<AgentRequestEventJson>::write(out, e);
  return out;
}

Result<std::string> create_agent_request(const AgentContext& ctx, const RequestFiler& filer,
                                         forms::McpRequestPayload payload) {
  // One snapshot serves both the check of the variables and the program look-up, so both work with
  // the same PATH.
  const EnvironmentList own_env = ctx.env->own_environment();
  PDX_TRY_VOID(validate_request_payload(payload, own_env));
  AgentRequest r;
  r.agent_id = filer.agent_id;
  r.agent_name = filer.agent_name;
  // None when the filer has no approved record under this id; the window then has no registration
  // date to show.
  r.agent_registered_at = agent_registered_at(*ctx.agents, r.agent_id);
  r.entry_ref = std::move(payload.entry_ref);
  r.domain = std::move(payload.domain);
  r.command = std::move(payload.command);
  r.args = std::move(payload.args);
  r.cwd = std::move(payload.cwd);
  r.extra_env = std::move(payload.extra_env);
  r.filed_by = filer.filed_by;
  // Resolved now, with our own PATH, and never again: what is shown is what runs.
  r.program = resolve_program(r.command, r.cwd, own_env);

  bool unlocked = false;
  {
    // The entry is looked up while the session lock keeps the vault open. The lock is dropped
    // before the map's work, so the vault may be locked again by the time of the run below.
    auto g = ctx.session->lock();
    if (!g) return fail(std::string(kPoisonedLock), ErrorKind::failure, 500);
    unlocked = (*g)->unlocked();
    if (unlocked) resolve_shown_entry(r, *(*g)->vault);
  }
  // This digest has no entry in it. If one is found after the unlock, the digest changes and the
  // person has to approve the new one; if none is found, it stays the same.
  if (!unlocked) r.approval_digest = approval_digest(r);
  // Whether it will run here, at once: then it needs a place, or nothing of
  // it is kept.
  const bool runs_here = unlocked && filer.may_auto_approve && is_trusted_agent(*ctx.trusted, r.agent_id);
  // Declared outside the block below, so that on an early return the map's lock is released before
  // the destructor takes it again.
  FilerRunPlace place;
  {
    std::lock_guard lock(ctx.requests->mutex);
    const MonoInstant now = ctx.env->mono_now();
    // Comes first, so requests that are long over are out of the way before the scans below.
    drop_stale(*ctx.requests, now);
    if (runs_here) PDX_TRY_VOID(place.take(*ctx.requests, r.agent_id));
    // One request at a time may wait for the unlock, counted over all agents, so the unlock window
    // has a single request to stand for.
    if (!unlocked) {
      const bool waiting =
          std::any_of(ctx.requests->requests.begin(), ctx.requests->requests.end(), [&](const auto& kv) {
            return kv.second.awaiting_unlock && kv.second.status == AgentRequestStatus::pending &&
                   is_live(kv.second, now);
          });
      if (waiting) return fail(std::string(kUnlockRequestPending), ErrorKind::failure, 409);
    }
    // Under the same lock in which cancel_requests_of sets the mark, so an agent revoked since it
    // was authenticated cannot file any more.
    if (ctx.requests->revoked.contains(r.agent_id))
      return fail(std::string(kUnknownAgentId), ErrorKind::not_authenticated, 401);
    // The last test before the insert, because it uses up a stamp: requests refused above cost the
    // agent nothing of its rate.
    if (filer.limited) PDX_TRY_VOID(admit_filing(*ctx.requests, r.agent_id, now));
    r.request_id = new_agent_identifier(*ctx.env->random);
    r.created = now;
    r.awaiting_unlock = !unlocked;
    // Stores a copy; the code below goes on with r, free of the lock and of later changes to the
    // map.
    ctx.requests->requests.insert_or_assign(r.request_id, r);
  }
  const std::string id = r.request_id;
  if (unlocked) {
    bool ran = false;
    // Trust is asked for again, since it may have been withdrawn between the first look and the
    // filing.
    if (place && is_trusted_agent(*ctx.trusted, r.agent_id)) {
      auto g = ctx.session->lock();
      if (g && (*g)->unlocked()) {
        // Claimed with the session lock held, so the vault cannot be locked between the test and
        // the claim.
        if (auto approved = claim_for_run(ctx, true, id)) {
          // Released before the audit write and the run, so neither holds up others who need the
          // session.
          g->unlock();
          audit_approval(ctx, *approved);
          (void)append_audit_line(ctx.env->data_dir, short_line(ctx, "agent_request_auto_trusted", r, "auto_trusted"));
          (void)run_claimed_agent_request(ctx, id, std::move(*approved));
          // Set whatever the run returned: the claim has been used, so there is nothing left for a
          // person to approve.
          ran = true;
        }
      }
    }
    // A request that did not run at once is put before the person.
    if (!ran && ctx.app) {
      (void)app::emit_json_event(ctx.app->events, "agent-request", agent_request_event_payload(r, ctx.env->unix_now()));
      ctx.app->windows.show_window(app::WindowLabel::main);
    }
    (void)append_audit_line(ctx.env->data_dir, request_line(ctx, filer.action, r, "pending"));
  } else {
    if (ctx.app) {
      (void)app::emit_json_event(ctx.app->events, "agent-unlock-request",
                                 agent_request_event_payload(r, ctx.env->unix_now()));
      // The window for the unlock, not the main one: the request goes before the person with its
      // entry later, through present_agent_request_after_unlock.
      ctx.app->windows.show_window(app::WindowLabel::unlock);
    }
    (void)append_audit_line(ctx.env->data_dir, request_line(ctx, filer.action, r, "awaiting_master_password"));
  }
  // The id comes back in each kept case, even when the run itself failed; the filer learns the
  // outcome by asking for the status.
  return id;
}

namespace {

// Pending to running under the map's lock; the approval's line is written
// afterwards (audit_approval), outside every lock.
std::expected<AgentRequest, AgentApprovalError> claim_for_run(const AgentContext& ctx, bool unlocked,
                                                              std::string_view request_id) {
  // The flag is the caller's word and is not checked here. The callers that read it from the
  // session keep its lock until this returns, so it stays true.
  if (!unlocked) return std::unexpected(AgentApprovalError::VaultLocked);
  std::lock_guard lock(ctx.requests->mutex);
  const auto it = ctx.requests->requests.find(request_id);
  if (it == ctx.requests->requests.end()) return std::unexpected(AgentApprovalError::NotFound);
  AgentRequest& r = it->second;
  if (ctx.requests->revoked.contains(r.agent_id)) return std::unexpected(AgentApprovalError::Revoked);
  // A run under way is left alone, whatever its age.
  if (r.status == AgentRequestStatus::running) return std::unexpected(AgentApprovalError::Running);
  const MonoInstant now = ctx.env->mono_now();
  // The age is tested before the remaining states, so a pending request that nobody answered in
  // time is marked expired by the attempt to approve it.
  if (!is_live(r, now)) {
    mark_ended(r, AgentRequestStatus::expired, now);
    return std::unexpected(AgentApprovalError::Expired);
  }
  if (r.status == AgentRequestStatus::denied) return std::unexpected(AgentApprovalError::AlreadyDenied);
  if (r.status != AgentRequestStatus::pending) return std::unexpected(AgentApprovalError::AlreadyApproved);
  // Such a request has to go through approve_agent_request_after_unlock, which clears the flag
  // after comparing the digest that covers the entry.
  if (r.awaiting_unlock) return std::unexpected(AgentApprovalError::VaultLocked);
  // The step that lets one approval win: a second caller finds running under the same lock and
  // gets an error instead of another run.
  r.status = AgentRequestStatus::running;
  r.ended.reset();
  // Returned as a copy, so the run does not depend on the record staying in the map.
  return r;
}

// Without the session or the map's lock: the log may be slow, or a trap.
void audit_approval(const AgentContext& ctx, AgentRequest& claimed) {
  // Remembers whether the line could be written, first on the caller's copy, which goes on to the
  // run, and then on the record in the map.
  claimed.approval_audited =
      append_audit_line(ctx.env->data_dir, request_line(ctx, "agent_request_approved", claimed, "approved"))
          .has_value();
  std::lock_guard lock(ctx.requests->mutex);
  // Looked up again by id, because the record may have been removed while the line was written.
  if (auto it = ctx.requests->requests.find(claimed.request_id); it != ctx.requests->requests.end())
    it->second.approval_audited = claimed.approval_audited;
}

}  // namespace

// Claims without comparing a digest and without running. On success the request is left as
// running, and the run is up to the caller.
std::expected<AgentRequest, AgentApprovalError> approve_agent_request_record(const AgentContext& ctx, bool unlocked,
                                                                             std::string_view request_id) {
  auto claimed = claim_for_run(ctx, unlocked, request_id);
  if (claimed) audit_approval(ctx, *claimed);
  return claimed;
}

Result<forms::AgentExecutionResult> approve_agent_request(const AgentContext& ctx, std::string_view request_id,
                                                          bool trust_agent, std::string_view shown_digest) {
  // Takes and releases the map's lock before the claim. The digest cannot change unseen in
  // between: waiting_request recomputes it just for requests that await the unlock, and
  // claim_for_run refuses those.
  PDX_TRY_VOID(check_shown_digest(ctx, request_id, shown_digest));
  std::optional<std::string> agent_id;
  {
    std::lock_guard lock(ctx.requests->mutex);
    if (auto it = ctx.requests->requests.find(request_id); it != ctx.requests->requests.end())
      agent_id = it->second.agent_id;
  }
  std::optional<AgentRequest> claimed;
  {
    auto g = ctx.session->lock();
    if (!g) return fail(std::string(kPoisonedLock));
    auto approved = claim_for_run(ctx, (*g)->unlocked(), request_id);
    if (!approved) return fail(approval_error_text(approved.error(), false));
    // The copy outlives the block, so the session lock is gone before the file writes and the run.
    claimed = std::move(*approved);
  }
  // The approval's line and the trust (each a file write) outside the locks.
  audit_approval(ctx, *claimed);
  // For the shared session id the wish to trust is passed over and the request still runs, since
  // trust_registered_agent would refuse it and stop the approval.
  if (trust_agent && agent_id && *agent_id != kMcpSessionId)
    if (auto trusted = trust_registered_agent(ctx, *agent_id, true); !trusted) {
      // Approved but not run: the one execute of it may still claim it.
      release_claim(ctx, request_id);
      return std::unexpected(trusted.error());
    }
  return run_claimed_agent_request(ctx, request_id, std::move(*claimed));
}

// Under the session lock, with the vault open: the request that waits for
// the unlock, its entry looked up now when that has not happened yet.
Result<AgentRequest*> waiting_request(const AgentContext& ctx, const model::Vault& vault, std::string_view request_id) {
  // The caller must hold the map's lock too, and keep it for as long as it uses the pointer
  // returned, which leads into the map.
  const auto it = ctx.requests->requests.find(request_id);
  if (it == ctx.requests->requests.end()) return fail(std::string(kNotAwaitingUnlock));
  AgentRequest& r = it->second;
  const MonoInstant now = ctx.env->mono_now();
  // Tested before the state, so a request whose time ran out during the unlock is marked and
  // reported as expired.
  if (!is_live(r, now)) {
    mark_ended(r, AgentRequestStatus::expired, now);
    return fail(std::string(kRequestExpired));
  }
  if (!r.awaiting_unlock || r.status != AgentRequestStatus::pending) return fail(std::string(kNotAwaitingUnlock));
  // Done once: presenting the request again keeps the entry and the digest, so an approval of the
  // first showing still matches.
  if (!r.entry_resolved) resolve_shown_entry(r, vault);
  return &r;
}

Result<std::string> present_agent_request_after_unlock(const AgentContext& ctx, std::string_view request_id) {
  AgentRequest shown;
  {
    auto g = ctx.session->lock();
    if (!g) return fail(std::string(kPoisonedLock));
    if (!(*g)->unlocked()) return fail(std::string(kVaultIsLocked), ErrorKind::locked);
    std::lock_guard lock(ctx.requests->mutex);
    auto r = waiting_request(ctx, *(*g)->vault, request_id);
    if (!r) return std::unexpected(r.error());
    // Copied so that the payload is built with both locks released. The request keeps its waiting
    // mark, so approving it still takes approve_agent_request_after_unlock.
    shown = **r;
  }
  std::string payload = agent_request_event_payload(shown, ctx.env->unix_now());
  if (ctx.app) {
    (void)app::emit_json_event(ctx.app->events, "agent-request", payload);
    ctx.app->windows.show_window(app::WindowLabel::main);
  }
  // The same text as the event, so a caller without an app, or one that missed the event, can
  // still show the request.
  return payload;
}

Result<forms::AgentExecutionResult> approve_agent_request_after_unlock(const AgentContext& ctx,
                                                                       std::string_view request_id,
                                                                       std::string_view shown_digest) {
  // Refused before any lock is taken or entry looked up, so a call without a digest changes
  // nothing.
  if (shown_digest.empty()) return fail(std::string(kApprovalDigestRequired), ErrorKind::invalid_input);
  std::optional<AgentRequest> claimed;
  {
    auto g = ctx.session->lock();
    if (!g) return fail(std::string(kPoisonedLock));
    if (!(*g)->unlocked()) return fail(std::string(kVaultIsLocked), ErrorKind::locked);
    {
      std::lock_guard lock(ctx.requests->mutex);
      // May compute the digest at this moment, if the request was not presented after the unlock.
      // The digest the window got before it then fails the comparison when an entry was found.
      auto r = waiting_request(ctx, *(*g)->vault, request_id);
      if (!r) return std::unexpected(r.error());
      // A digest from before the unlock does not cover the entry: the
      // request goes before the person again with it.
      PDX_TRY_VOID(compare_shown_digest(**r, shown_digest));
      (*r)->awaiting_unlock = false;
    }
    // The map's lock is free again because claim_for_run takes it itself. The session lock is
    // still held, so the vault stays open, and the waiting mark is already cleared, without which
    // the claim would fail.
    auto approved = claim_for_run(ctx, true, request_id);
    if (!approved) return fail(approval_error_text(approved.error(), true));
    claimed = std::move(*approved);
  }
  audit_approval(ctx, *claimed);
  return run_claimed_agent_request(ctx, request_id, std::move(*claimed));
}

Result<forms::AgentExecutionResult> execute_approved_agent_request(const AgentContext& ctx,
                                                                   std::string_view request_id) {
  return execute_agent_request(ctx, request_id);
}

Result<void> deny_agent_request(const AgentContext& ctx, std::string_view request_id) {
  std::optional<ShortAuditLine> line;
  {
    std::lock_guard lock(ctx.requests->mutex);
    const auto it = ctx.requests->requests.find(request_id);
    if (it == ctx.requests->requests.end()) return fail(std::string(kRequestNotFound), ErrorKind::not_found);
    AgentRequest& r = it->second;
    // A run under way cannot be called back and a finished one cannot be undone, so both are
    // refused before the age is looked at.
    if (r.status == AgentRequestStatus::running) return fail(std::string(kRequestRunning), ErrorKind::failure, 409);
    if (r.status == AgentRequestStatus::finished) return fail(std::string(kRequestFinished), ErrorKind::failure, 409);
    const MonoInstant now = ctx.env->mono_now();
    if (!is_live(r, now)) {
      mark_ended(r, AgentRequestStatus::expired, now);
      return fail(std::string(kRequestExpired));
    }
    // Also ends a request whose claim was given back after an approval, so it can no longer be
    // executed.
    mark_ended(r, AgentRequestStatus::denied, now);
    // Filled in under the lock from the live record; every path that leaves it empty has returned
    // by then, so the write below can rely on it.
    line = short_line(ctx, "agent_request_denied", r, "denied");
  }
  (void)append_audit_line(ctx.env->data_dir, *line);
  return {};
}

std::string execution_result_reply(const forms::AgentExecutionResult& r) {
  return json::to_json_string(forms::agent_execution_result_value(r));
}

std::string execution_result_short_reply(const forms::AgentExecutionResult& r) {
  // The status word is taken from the name table by the number of the enum value, so table and
  // enum must keep the same order.
  const ShortExecutionReplyJson reply{
      r.exit_code,
      std::string(json::EnumTraits<forms::AgentExecutionStatus>::names[static_cast<std::size_t>(r.status)])};
  std::string out;
  json::Codec<ShortExecutionReplyJson>::write(out, reply);
  return out;
}

AgentRequestStatusView agent_request_status(const AgentContext& ctx, std::string_view request_id,
                                            const RequestReader& reader) {
  // The answer for an unknown id, for a reader with no right to the request and for one that timed
  // out. A reader therefore cannot tell another agent's request from one that does not exist.
  AgentRequestStatusView view{"expired", std::nullopt, std::nullopt};
  std::lock_guard lock(ctx.requests->mutex);
  const auto it = ctx.requests->requests.find(request_id);
  if (it == ctx.requests->requests.end()) return view;
  const AgentRequest& r = it->second;
  // The bridge token reads every request; others must name an agent id equal to the one that filed
  // it. A request with no filer on record is open to the bridge token alone.
  if (!reader.bridge_token && (!reader.agent_id || !r.filed_by || *r.filed_by != *reader.agent_id)) return view;
  // Reported as expired without changing the record; marking it is left to the calls that approve
  // or deny.
  if (r.status == AgentRequestStatus::pending && !is_live(r, ctx.env->mono_now())) return view;
  if (r.status == AgentRequestStatus::approved || r.status == AgentRequestStatus::running) {
    // Joined with spaces for reading, not for running: the arguments "a b" and "c" look the same
    // here as "a", "b" and "c".
    std::string line = r.command;
    for (const auto& a : r.args) line.append(" ").append(a);
    view.approved_command = std::string(trim_unicode(line));
  }
  // The waiting mark matters for pending requests alone. One denied before the unlock can still
  // carry it and is reported as denied.
  view.status = r.status == AgentRequestStatus::pending && r.awaiting_unlock
                    ? "awaiting_unlock"
                    : std::string(request_status_word(r.status));
  view.result = r.result;
  return view;
}

}  // namespace pemberdax::agents
