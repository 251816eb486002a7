// Creating requests, what may be asked, approval bound to what was shown,
// trusted agents, denial and the approval after an unlock.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <latch>
#include <thread>

#include "agent_fixture.hpp"
#include "pemberdax/agents/agent_names.hpp"
#include "pemberdax/agents/commands.hpp"
#include "pemberdax/agents/execution.hpp"
#include "pemberdax/base/text.hpp"

namespace pemberdax::agents::testing {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

class RequestsTest : public AgentFixture {
 public:
  void SetUp() override { unlock_entries({entry("GitHub", "hunter2-secret", "https://github.com")}); }
  // Gives a reference into the live record, not a copy, so a status read through it later shows
  // what happened since. No mutex is taken: tests with approver threads read through locked_digest
  // and locked_status instead. An unknown id makes at() throw, which fails the test.
  const AgentRequest& stored(const std::string& id) { return shared.requests->requests.at(id); }
};

TEST_F(RequestsTest, TheEventShowsEverythingThatWillRunAndItsDigest) {
  auto p = payload("sh", {"-c", "echo $A"}, std::nullopt);
  p.domain = "www.github.com";
  p.cwd = "/tmp";
  p.extra_env["A"] = "literal";
  p.extra_env["B"] = "quarn://personal/GitHub";
  auto id = create_agent_request(ctx(), filer(), p);
  ASSERT_TRUE(id);
  const AgentRequest& r = stored(*id);
  EXPECT_EQ(r.program, std::optional<std::string>("/usr/bin/sh"));  // the program's own PATH, not the agent's
  const auto events = app_events.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "agent-request");
  auto v = json::json_value_from_slice(events[0].payload_json);
  ASSERT_TRUE(v);
  const json::Object& o = v->as_object();
  EXPECT_EQ(o.find("program")->as_string(), "/usr/bin/sh");
  // The argument keeps its literal $A. The dialog has to show the text handed to the shell, not
  // what the shell would make of it.
  EXPECT_EQ(json::to_json_string(*o.find("args")), "[\"-c\",\"echo $A\"]");
  // B is shown as the reference, not as the password it points to, because the value is not needed
  // to decide on the request.
  EXPECT_EQ(json::to_json_string(*o.find("env")), "{\"A\":\"literal\",\"B\":\"quarn://personal/GitHub\"}");
  EXPECT_EQ(o.find("entry")->as_object().find("name")->as_string(), "GitHub");
  EXPECT_EQ(o.find("approval_digest")->as_string(), r.approval_digest);
  EXPECT_EQ(json::to_json_string(*o.find("env_keys")), "[\"A\",\"B\"]");
  // The search is for a prefix of the password over the whole payload, so a leak in any field,
  // even a shortened one, fails here.
  EXPECT_EQ(events[0].payload_json.find("hunter2"), std::string::npos);
  // The audit line keeps the reference as written.
  const json::Value line = audit_lines().back();
  // The literal under A is written out in the log as it is. Compare the golden audit lines near
  // the end, where the literal under API_TOKEN is redacted and the reference beside it is kept.
  EXPECT_EQ(json::to_json_string(*line.as_object().find("env")),
            "{\"A\":\"literal\",\"B\":\"quarn://personal/GitHub\"}");
  EXPECT_EQ(line.as_object().find("approval_digest")->as_string(), r.approval_digest);
}

TEST_F(RequestsTest, AChangedRequestIsNotRun) {
  // The script touches the relative name in MARK, and the request's working directory is the test
  // directory. This path therefore exists only if the command really ran.
  const auto marker = dir.path() / "ran";
  const auto s = script("touch.sh", "touch \"$MARK\"\n");
  auto p = payload(s.string());
  p.domain = "github.com";
  p.cwd = dir.path().string();
  p.extra_env["MARK"] = "ran";
  auto id = create_agent_request(ctx(), filer(), p);
  ASSERT_TRUE(id);

  // The window showed something else.
  EXPECT_EQ(approve_agent_request(ctx(), *id, false, std::string_view("0000")).error().message(),
            kRequestChangedSinceShown);
  // A wrong digest is refused without using up the request. It stays pending, so the right digest
  // can still be tried, as the next step does.
  EXPECT_EQ(stored(*id).status, AgentRequestStatus::pending);

  // The vault changed: the domain now names another entry than the one shown.
  {
    // The guard lives only to the end of this block. The approval below has to look at the vault
    // itself, so the lock must be given back before it is called.
    auto g = session->lock();
    ASSERT_TRUE(g);
    auto& entries = (*g)->vault->entries;
    // Marking the GitHub entry deleted and adding another with the same address makes the domain
    // github.com resolve to Impostor. The request record itself is untouched, so only a fresh look
    // at the vault can notice the change.
    entries[0].deleted_at = DateTime{1, 0};
    entries.push_back(entry("Impostor", "other-password", "https://github.com"));
  }
  // The digest passed here equals the stored one, so the call is not refused outright. The entry
  // is checked again on the way to the run, and the mismatch comes back as a result with status
  // failed, not as an error.
  auto r = approve_agent_request(ctx(), *id, false, digest(*id));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, forms::AgentExecutionStatus::failed);
  EXPECT_EQ(r->stderr_text, "the request or its entry changed after it was shown; approve it again");
  EXPECT_FALSE(std::filesystem::exists(marker));

  // A record altered after it was shown does not run either.
  auto id2 = create_agent_request(ctx(), filer(), payload(s.string(), {}, std::string("Impostor")));
  ASSERT_TRUE(id2);
  // Only the arguments change; the stored approval digest stays as it was and still equals the one
  // passed below. The approval can notice this only by computing the digest afresh from the
  // record's fields, not by comparing two stored strings.
  shared.requests->requests.at(*id2).args.push_back("--extra");
  auto r2 = approve_agent_request(ctx(), *id2, false, digest(*id2));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->stderr_text, "the request or its entry changed after it was shown; approve it again");
}

TEST_F(RequestsTest, NoApprovalRunsWithoutTheDigestThatWasShown) {
  const auto marker = dir.path() / "ran";
  const auto s = script("touch.sh", "touch \"$MARK\"\n");
  auto p = payload(s.string(), {}, std::string("GitHub"));
  p.cwd = dir.path().string();
  p.extra_env["MARK"] = "ran";
  auto id = create_agent_request(ctx(), filer(), p);
  ASSERT_TRUE(id);
  // A missing digest and a wrong one share the error kind but have different messages, which tell
  // a caller that sent nothing from one that showed an outdated request.
  for (const std::string& shown : {std::string(), std::string(64, '0')}) {
    const auto r = approve_agent_request(ctx(), *id, false, shown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(r.error().message(), shown.empty() ? kApprovalDigestRequired : kRequestChangedSinceShown);
  }
  // The command wrapper takes a plain string, so an empty one must count as "no digest given" and
  // must not switch the check off.
  auto cmd = approve_agent_request_cmd(ctx(), *id, false, "");
  EXPECT_EQ(cmd.error().message(), kApprovalDigestRequired);
  EXPECT_EQ(stored(*id).status, AgentRequestStatus::pending);

  // The same after an unlock.
  lock_vault();
  // Filed while the vault is locked, this request cannot be tied to its entry yet. It goes through
  // the after-unlock functions from here on, not through the ordinary approval.
  auto waiting = create_agent_request(ctx(), filer("other"), p);
  ASSERT_TRUE(waiting);
  unlock_entries({entry("GitHub", "hunter2-secret", "https://github.com")});
  // This step has to come between the unlock and the approval: it ties the request to its entry
  // and renews the digest. A digest read before it would no longer match.
  ASSERT_TRUE(present_agent_request_after_unlock(ctx(), *waiting));
  for (const std::string& shown : {std::string(), std::string(64, '0')}) {
    const auto r = approve_agent_request_after_unlock(ctx(), *waiting, shown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(r.error().message(), shown.empty() ? kApprovalDigestRequired : kRequestChangedSinceShown);
  }
  EXPECT_EQ(approve_agent_request_after_unlock_cmd(ctx(), *waiting, "").error().message(), kApprovalDigestRequired);
  EXPECT_TRUE(stored(*waiting).awaiting_unlock);
  // Six approvals have been refused by now, three on each path, and none of them may have started
  // the script.
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The digest is read after the presentation, so it is the current one. The marker then shows
  // that the earlier refusals came from the digest and not from a request that could not run at
  // all.
  ASSERT_TRUE(approve_agent_request_after_unlock(ctx(), *waiting, digest(*waiting)));
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(RequestsTest, ATrustedAgentRunsAtOnceButNeverThroughTheMcpRoute) {
  ASSERT_TRUE(set_agent_trust(*env, *shared.trusted, "agent-1", true));
  // Setting the trust may write audit lines of its own. Counting first lets the comparison below
  // start at what the filing added.
  const std::size_t before = audit_lines().size();
  auto id = create_agent_request(ctx(), filer(), payload("/bin/echo", {"hi"}, std::string("GitHub")));
  ASSERT_TRUE(id);
  // For a trusted agent the filing call itself runs the command and returns afterwards, so the
  // record is already finished and holds its result here.
  EXPECT_EQ(stored(*id).status, AgentRequestStatus::finished);
  EXPECT_EQ(stored(*id).result->stdout_text, "hi\n");
  auto actions = audit_actions();
  // The order is part of what is tested. On a trusted run the "created" line comes last, after the
  // approval and the run, while a request that waits for a person has its "created" line first.
  EXPECT_EQ(std::vector<std::string>(actions.begin() + static_cast<long>(before), actions.end()),
            (std::vector<std::string>{"agent_request_approved", "agent_request_auto_trusted", "agent_request_finished",
                                      "agent_request_created"}));
  // No dialog is raised for a trusted run, since nobody is left to ask.
  EXPECT_TRUE(app_events.events().empty());

  // The same trusted agent id, but with false as the filer's second argument. Trust is then not
  // applied: the request stays pending and raises the ordinary dialog.
  auto mcp = create_agent_request(ctx(), filer("agent-1", false), payload("/bin/echo", {"hi"}, std::string("GitHub")));
  ASSERT_TRUE(mcp);
  EXPECT_EQ(stored(*mcp).status, AgentRequestStatus::pending);
  EXPECT_EQ(app_event_names(), std::vector<std::string>{"agent-request"});
}

// A trusted run holds the thread that filed it no longer than any run
// may last: the time limit ends a command that never would, and its place
// among the runs at once is given back, as many times as it is taken.
TEST_F(RequestsTest, ATrustedRunKeepsTheTimeLimitAndGivesBackItsPlace) {
  // With trust set, create_agent_request runs the command on the calling thread, so each filing
  // below blocks until the time limit ends its child.
  ASSERT_TRUE(set_agent_trust(*env, *shared.trusted, "agent-1", true));
  env->limits.timeout = seconds(1);
  // A FIFO nobody ever writes to: the child's read never ends by itself.
  const auto fifo = dir.path() / "never";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the FIFO for reading and writing keeps a write end alive in the test. The child's open
  // then succeeds and its read waits for data instead of seeing end of file. O_CLOEXEC keeps this
  // descriptor out of the child.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const auto s = script("never.sh", "read line < '" + fifo.string() + "'\n");
  // The loop makes one run more than an agent may have at once. The runs follow one another, so if
  // a timed-out run kept its place, the last filing would find them all taken and be refused.
  for (std::size_t i = 0; i <= kFilerRunsPerAgent; ++i) {
    auto id = create_agent_request(ctx(), filer(), payload(s.string(), {}, std::string("GitHub")));
    ASSERT_TRUE(id) << i << ": " << id.error().message();
    EXPECT_EQ(stored(*id).status, AgentRequestStatus::finished);
    ASSERT_TRUE(stored(*id).result);
    // The two statuses say different things: the request is finished because its run is over,
    // while the result records that the time limit ended the command.
    EXPECT_EQ(stored(*id).result->status, forms::AgentExecutionStatus::timed_out);
    EXPECT_EQ(stored(*id).result->stderr_text, "[command timed out after 1s]");
  }
  ::close(writer);
  // The agent's own count has to be removed from the map, not just brought down to zero, and the
  // total over all agents must return to zero as well.
  EXPECT_TRUE(shared.requests->filer_runs.empty());
  EXPECT_EQ(shared.requests->filer_runs_total, 0u);
}

TEST_F(RequestsTest, LockedVaultRequestsWaitOneAtATime) {
  lock_vault();
  auto first = create_agent_request(ctx(), filer(), payload("/bin/echo", {"a"}, std::string("GitHub")));
  ASSERT_TRUE(first);
  // With the vault locked, the filing raises another event than usual and brings up the unlock
  // window, because the person must unlock before there is an entry to show.
  EXPECT_EQ(app_event_names(), std::vector<std::string>{"agent-unlock-request"});
  EXPECT_EQ(windows.shown(), std::vector<app::WindowLabel>{app::WindowLabel::unlock});
  auto second = create_agent_request(ctx(), filer("other"), payload("/bin/echo"));
  // The second filing comes from a different agent and is still refused with 409. The one waiting
  // place is shared by all agents, not given to each.
  EXPECT_EQ(second.error().status(), 409);
  EXPECT_EQ(second.error().message(), kUnlockRequestPending);

  // While the vault is locked, the ordinary approval answers with the lock before it looks the
  // request up. The unknown id on the next line therefore gets the same message and not "not
  // found".
  EXPECT_EQ(approve_agent_request(ctx(), *first, false, digest(*first)).error().message(), kVaultIsLocked);
  EXPECT_EQ(approve_agent_request(ctx(), "unknown", false, std::string(64, '0')).error().message(), kVaultIsLocked);
  unlock_entries({entry("GitHub", "hunter2-secret", "https://github.com")});
  // The vault is open now, yet the ordinary approval still answers that it is locked. The request
  // is marked as awaiting the unlock, and only the after-unlock approval may take it.
  EXPECT_EQ(approve_agent_request(ctx(), *first, false, digest(*first)).error().message(), kVaultIsLocked);
  EXPECT_EQ(approve_agent_request_after_unlock(ctx(), "unknown", std::string(64, '0')).error().message(),
            kNotAwaitingUnlock);
  // What the locked window showed did not name the entry: that digest runs nothing.
  const std::string before_unlock = digest(*first);
  EXPECT_EQ(approve_agent_request_after_unlock(ctx(), *first, before_unlock).error().message(),
            kRequestChangedSinceShown);
  // The outdated digest does not clear the mark, so the request can still be presented and
  // approved properly.
  EXPECT_TRUE(stored(*first).awaiting_unlock);
  // After the unlock it is asked again, with its entry, in the main window.
  auto shown = present_agent_request_after_unlock(ctx(), *first);
  ASSERT_TRUE(shown) << shown.error().message();
  auto v = json::json_value_from_slice(*shown);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().find("entry")->as_object().find("name")->as_string(), "GitHub");
  // Presenting the request resolves its entry but does not end the wait. The mark must stay set
  // until the approval, since approve_agent_request_after_unlock refuses a request without it.
  EXPECT_TRUE(v->as_object().find("awaiting_unlock")->as_bool());
  EXPECT_TRUE(v->as_object().find("entry_resolved")->as_bool());
  EXPECT_EQ(v->as_object().find("approval_digest")->as_string(), digest(*first));
  // Tying the request to its entry changes what the digest covers, so an approval given for the
  // locked window's view cannot be carried over to this one.
  EXPECT_NE(digest(*first), before_unlock);
  EXPECT_EQ(app_events.events().back().name, "agent-request");
  // The caller gets exactly the bytes that the window was sent, so both hold the same digest.
  EXPECT_EQ(app_events.events().back().payload_json, *shown);
  EXPECT_EQ(windows.shown().back(), app::WindowLabel::main);
  auto r = approve_agent_request_after_unlock(ctx(), *first, digest(*first));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text, "a\n");
  // The short reply leaves out stdout and stderr; only the full reply below carries the command's
  // output.
  EXPECT_EQ(execution_result_short_reply(*r), "{\"exit_code\":0,\"status\":\"success\"}");
  EXPECT_EQ(execution_result_reply(*r), "{\"exit_code\":0,\"status\":\"success\",\"stderr\":\"\",\"stdout\":\"a\\n\"}");

  lock_vault();
  auto third = create_agent_request(ctx(), filer(), payload("/bin/echo"));
  ASSERT_TRUE(third);
  // A request is live for 120 seconds. At 121 the waiting one has expired and gives up the single
  // place, so a new filing succeeds although nobody answered the old one.
  mono.advance(seconds(121));
  EXPECT_TRUE(create_agent_request(ctx(), filer(), payload("/bin/echo")));
}

TEST_F(RequestsTest, AgeDenialAndTheRecordsThatGo) {
  auto id = create_agent_request(ctx(), filer(), payload("/bin/echo", {"x"}, std::string("GitHub")));
  ASSERT_TRUE(id);
  mono.advance(seconds(120));
  auto r = approve_agent_request(ctx(), *id, false, digest(*id));
  ASSERT_TRUE(r);  // exactly 120 s is still live
  // A command that ran is not "denied" after the fact: the record keeps
  // saying what happened.
  EXPECT_EQ(deny_agent_request(ctx(), *id).error().message(), kRequestFinished);
  EXPECT_EQ(stored(*id).status, AgentRequestStatus::finished);
  EXPECT_TRUE(stored(*id).result);
  auto waiting = create_agent_request(ctx(), filer(), payload("/bin/echo", {"y"}, std::string("GitHub")));
  ASSERT_TRUE(waiting);
  // The second request was filed when the clock stood at 120 seconds, so it is exactly 120 seconds
  // old here although the clock reads 240.
  mono.advance(seconds(120));
  ASSERT_TRUE(deny_agent_request(ctx(), *waiting));  // exactly 120 s is still live
  EXPECT_EQ(stored(*waiting).status, AgentRequestStatus::denied);
  // Within its lifetime a denied request answers with its own state, even when the digest is
  // right.
  EXPECT_EQ(approve_agent_request(ctx(), *waiting, false, digest(*waiting)).error().message(), kRequestAlreadyDenied);
  // One nanosecond past 120 seconds the age outranks the state: the same denied record now answers
  // "expired" and no longer "already denied".
  mono.advance(nanoseconds(1));
  EXPECT_EQ(deny_agent_request(ctx(), *waiting).error().message(), kRequestExpired);
  EXPECT_EQ(deny_agent_request(ctx(), "nope").error().message(), kRequestNotFound);
  EXPECT_EQ(approve_agent_request(ctx(), "nope", false, std::string(64, '0')).error().message(), kRequestNotFound);

  // Ended requests are dropped some minutes later.
  mono.advance(kEndedRequestRetention + seconds(1));
  // Filing a new request gives the clean-up its chance to run, so the old record is looked for
  // only after this call.
  ASSERT_TRUE(create_agent_request(ctx(), filer(), payload("/bin/true", {}, std::string("GitHub"))));
  EXPECT_FALSE(shared.requests->requests.contains(*id));
}

// An approval shown for one agent's request is no approval of another's,
// whatever else the two share.
TEST_F(RequestsTest, TheDigestNamesTheAgent) {
  // The two requests differ only in the agent's id: command, arguments and entry are the same.
  // Whatever sets their digests apart must come from that id.
  auto mine = create_agent_request(ctx(), filer("agent-1"), payload("/bin/true", {}, std::string("GitHub")));
  auto theirs = create_agent_request(ctx(), filer("agent-2"), payload("/bin/true", {}, std::string("GitHub")));
  ASSERT_TRUE(mine && theirs);
  EXPECT_NE(digest(*mine), digest(*theirs));
  EXPECT_EQ(approve_agent_request(ctx(), *theirs, false, digest(*mine)).error().message(), kRequestChangedSinceShown);
  // The refused attempt with the other agent's digest has not spoiled this request; its own digest
  // still approves it.
  EXPECT_TRUE(approve_agent_request(ctx(), *theirs, false, digest(*theirs)));
}

// Every dialog shows who asks beyond the name: the fingerprint of the id
// and the date the person approved it.
TEST_F(RequestsTest, TheDialogShowsTheAgentsFingerprintAndRegistration) {
  const auto agent = register_agent("builder-bot");
  auto id = create_agent_request(ctx(), filer(agent.agent_id), payload("/bin/true", {}, std::string("GitHub")));
  ASSERT_TRUE(id);
  // The last event is taken, not the first, because registering the agent may have raised events
  // before this one.
  auto event = json::json_value_from_slice(app_events.events().back().payload_json);
  ASSERT_TRUE(event);
  const auto& o = event->as_object();
  EXPECT_EQ(o.find("agent_fingerprint")->as_string(), agent_fingerprint(agent.agent_id));
  // The registration carries the test clock's wall time, the same 1800000000 that stands as "ts"
  // in the golden audit lines below.
  EXPECT_EQ(o.find("agent_registered_at")->as_number().as_u64(), 1'800'000'000u);
  EXPECT_EQ(agent_fingerprint("agent-1"), "6ff3-b3bd-11c4-4cac");  // sha256("agent-1") begins 6ff3b3bd11c44cac
}

// One agent filed 200 requests in a moment and raised 200 dialogs.
TEST_F(RequestsTest, AnAgentsFilingsAreLimited) {
  RequestFiler limited = filer("agent-1");
  // The limits on filing are switched on for this filer explicitly; the loops below depend on it.
  limited.limited = true;
  std::vector<std::string> ids;
  // Fills the agent's pending places exactly. Each filing must succeed, since its result is
  // dereferenced without a check.
  for (std::size_t i = 0; i < kPendingRequestsPerAgent; ++i)
    ids.push_back(*create_agent_request(ctx(), limited, payload("/bin/true", {}, std::string("GitHub"))));
  const std::size_t dialogs = app_events.events().size();
  auto over = create_agent_request(ctx(), limited, payload("/bin/true", {}, std::string("GitHub")));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), kAgentRequestsWaiting);
  EXPECT_EQ(over.error().kind(), ErrorKind::busy);
  EXPECT_EQ(over.error().status(), 429);
  // A refused filing must not raise a dialog, or the limit would not spare the person anything.
  EXPECT_EQ(app_events.events().size(), dialogs);
  // Another agent is not held up by this one.
  EXPECT_TRUE(create_agent_request(ctx(), filer("agent-2"), payload("/bin/true", {}, std::string("GitHub"))));
  // Answered ones make room, up to so many a minute.
  std::size_t filed = ids.size();
  // Each round denies one request and files one, so the pending count returns to its limit while
  // the number filed grows. The clock stands still, so all of it falls within one minute. The
  // refused filing above is not in this count, and the last round passes only if the rate limit
  // does not count it either.
  for (; filed < kRequestsPerAgentPerMinute; ++filed) {
    ASSERT_TRUE(deny_agent_request(ctx(), ids.back()));
    ids.push_back(*create_agent_request(ctx(), limited, payload("/bin/true", {}, std::string("GitHub"))));
  }
  // Denying one more leaves a pending place free. The next refusal can then only come from the
  // rate, which its message confirms.
  ASSERT_TRUE(deny_agent_request(ctx(), ids.back()));
  auto fast = create_agent_request(ctx(), limited, payload("/bin/true", {}, std::string("GitHub")));
  ASSERT_FALSE(fast);
  EXPECT_EQ(fast.error().message(), kAgentRequestsTooFast);
  EXPECT_EQ(fast.error().kind(), ErrorKind::busy);
  // After 61 seconds the earlier filings have left the minute. One pending place is still free
  // from the last denial, so neither limit stands in the way.
  mono.advance(seconds(61));
  EXPECT_TRUE(create_agent_request(ctx(), limited, payload("/bin/true", {}, std::string("GitHub"))));
}

TEST_F(RequestsTest, TrustingWhileApprovingSkipsTheMcpSession) {
  auto id = create_agent_request(ctx(), filer("mcp-session"), payload("/bin/true", {}, std::string("GitHub")));
  ASSERT_TRUE(id);
  // The third argument asks to trust the agent as well. For the MCP session the approval still
  // runs the command, but the wish to trust is dropped without an error.
  ASSERT_TRUE(approve_agent_request(ctx(), *id, true, digest(*id)));
  EXPECT_TRUE(shared.trusted->ids.empty());
  const std::string agent = register_agent("Agent Seven").agent_id;
  auto id2 = create_agent_request(ctx(), filer(agent), payload("/bin/true", {}, std::string("GitHub")));
  ASSERT_TRUE(approve_agent_request(ctx(), *id2, true, digest(*id2)));
  EXPECT_TRUE(is_trusted_agent(*shared.trusted, agent));
  const auto actions = audit_actions();
  // Trust is recorded between the approval and the end of the run, not after it. Only the last
  // four lines are compared, because the registration and the first request wrote lines before
  // them.
  EXPECT_EQ(std::vector<std::string>(actions.end() - 4, actions.end()),
            (std::vector<std::string>{"agent_request_created", "agent_request_approved", "agent_trust_enabled",
                                      "agent_request_finished"}));
}

// One approval, one run: the runs are counted by what the child leaves,
// one line in runs.txt for each time it ran.
class OneRunTest : public RequestsTest {
 public:
  // Appends its line, says it started, and waits for release when asked to.
  std::string file_counting_request(bool hold) {
    // The script uses relative names, so the working directory set below decides where runs.txt,
    // started and release are. The line is appended before started is made: a test that has seen
    // started can rely on the run being counted. With hold set, the child polls until release
    // exists.
    const auto s = script("count.sh", std::string("echo run >> runs.txt\n") +
                                          (hold ? "touch started\nwhile [ ! -e release ]; do sleep 0.01; done\n" : ""));
    auto p = payload(s.string(), {}, std::string("GitHub"));
    p.cwd = dir.path().string();
    auto id = create_agent_request(ctx(), filer(), std::move(p));
    // A GoogleTest ASSERT needs a function that returns void, so a failed filing is reported with
    // EXPECT and an empty id is returned.
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }
  // Counts line ends, so it gives the number of times the child started its work. The test of the
  // revoked agent relies on getting 0 when no run has made the file.
  std::size_t runs() const {
    const std::string text = read_text(dir.path() / "runs.txt");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Takes the mutex because approver threads may be changing the record at the same time, and
  // returns a copy that stays valid after the lock is released.
  std::string locked_digest(const std::string& id) {
    std::lock_guard lock(shared.requests->mutex);
    return shared.requests->requests.at(id).approval_digest;
  }
  AgentRequestStatus locked_status(const std::string& id) {
    std::lock_guard lock(shared.requests->mutex);
    return shared.requests->requests.at(id).status;
  }
  // Waits on the child's own sign, never on a time.
  void wait_for_file(const std::filesystem::path& p) {
    while (!std::filesystem::exists(p)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

TEST_F(OneRunTest, SixteenApprovalsAtOnceRunTheCommandOnce) {
  const std::string id = file_counting_request(false);
  const std::string shown = locked_digest(id);
  constexpr int kApprovals = 16;
  // The latch holds every thread until all sixteen have arrived, so that the approvals really meet
  // instead of following one another as the threads start.
  std::latch go(kApprovals);
  // Each thread writes only its own element, so the vector needs no lock. The elements begin as
  // successful empty strings; one left unwritten would fail the check for the success status
  // below.
  std::vector<Result<std::string>> replies(kApprovals, std::string());
  {
    // The jthreads join when this vector goes out of scope. The replies and the run count are read
    // only after that block, when no thread is writing any more.
    std::vector<std::jthread> approvers;
    for (int i = 0; i < kApprovals; ++i)
      approvers.emplace_back([&, i] {
        go.arrive_and_wait();
        replies[static_cast<std::size_t>(i)] = approve_agent_request_cmd(ctx(), id, false, shown);
      });
  }
  EXPECT_EQ(runs(), 1u);
  int ran = 0;
  for (const auto& r : replies) {
    if (r) {
      ++ran;
      EXPECT_NE(r->find("\"status\":\"success\""), std::string::npos) << *r;
    } else {
      // What a losing caller hears depends on timing: "running" while the winner's command is
      // under way, "already approved" once it has ended. Both are right.
      EXPECT_TRUE(r.error().message() == kRequestRunning || r.error().message() == kRequestAlreadyApproved)
          << r.error().message();
    }
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(locked_status(id), AgentRequestStatus::finished);
  const auto actions = audit_actions();
  // The losers must leave no trace in the log. Sixteen calls give one approval line and one finish
  // line.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "agent_request_approved"), 1);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "agent_request_finished"), 1);

  // The same approval sent again after the run, and an execute: nothing runs.
  EXPECT_EQ(approve_agent_request_cmd(ctx(), id, false, shown).error().message(), kRequestAlreadyApproved);
  // Asking for trust along with the approval does not reopen a finished request.
  EXPECT_EQ(approve_agent_request_cmd(ctx(), id, true, shown).error().message(), kRequestAlreadyApproved);
  EXPECT_EQ(execute_approved_agent_request_cmd(ctx(), id).error().message(), "request is finished (must be approved)");
  EXPECT_EQ(runs(), 1u);
}

TEST_F(OneRunTest, NothingElseRunsARequestWhileItsRunIsUnderWay) {
  const std::string id = file_counting_request(true);
  const std::string shown = locked_digest(id);
  // Written by the approver thread, so it must not be read before the join.
  Result<std::string> first = std::string();
  std::jthread approver([&] { first = approve_agent_request_cmd(ctx(), id, false, shown); });
  // Once the file exists the child is alive and waiting, so the checks that follow meet a request
  // that is truly running and not one about to start.
  wait_for_file(dir.path() / "started");
  EXPECT_EQ(locked_status(id), AgentRequestStatus::running);
  // Without a digest, with it, and after an unlock: refused, nothing runs.
  EXPECT_EQ(execute_approved_agent_request_cmd(ctx(), id).error().message(), kRequestRunning);
  EXPECT_EQ(approve_agent_request_cmd(ctx(), id, false, shown).error().message(), kRequestRunning);
  // This request was filed with the vault open, so the after-unlock approval turns it away for not
  // awaiting an unlock, before its running state matters.
  EXPECT_EQ(approve_agent_request_after_unlock_cmd(ctx(), id, shown).error().message(), kNotAwaitingUnlock);
  // The agent sees it run, with the command it asked for.
  const auto seen = agent_request_status(ctx(), id, RequestReader{true, std::nullopt});
  EXPECT_EQ(seen.status, "running");
  EXPECT_TRUE(seen.approved_command);
  // Creating the file ends the child's loop. The temporary stream is closed at the end of the
  // statement, so nothing has to be cleaned up before the join.
  std::ofstream(dir.path() / "release").put('\n');
  approver.join();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(locked_status(id), AgentRequestStatus::finished);
  EXPECT_EQ(execute_approved_agent_request_cmd(ctx(), id).error().message(), "request is finished (must be approved)");
  EXPECT_EQ(runs(), 1u);
}

// A denial that came while the command ran, or after, answered ok and
// turned the record into "denied": the agent and the log then said no
// command had run.
TEST_F(OneRunTest, ADenialDuringOrAfterTheRunIsRefused) {
  const std::string id = file_counting_request(true);
  const std::string shown = locked_digest(id);
  Result<std::string> first = std::string();
  std::jthread approver([&] { first = approve_agent_request_cmd(ctx(), id, false, shown); });
  wait_for_file(dir.path() / "started");
  // The child is held in its loop here, so the denial meets a run that cannot end in the meantime.
  const auto during = deny_agent_request_cmd(ctx(), id);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().message(), kRequestRunning);
  EXPECT_EQ(locked_status(id), AgentRequestStatus::running);
  std::ofstream(dir.path() / "release").put('\n');
  approver.join();
  ASSERT_TRUE(first) << first.error().message();
  const auto after = deny_agent_request_cmd(ctx(), id);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), kRequestFinished);
  EXPECT_EQ(locked_status(id), AgentRequestStatus::finished);
  const auto seen = agent_request_status(ctx(), id, RequestReader{true, std::nullopt});
  EXPECT_EQ(seen.status, "finished");
  // The result is still there after both refused denials, so the agent can learn what its command
  // did.
  EXPECT_TRUE(seen.result);
  const auto actions = audit_actions();
  // A refused denial writes nothing to the log, neither during the run nor after it.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "agent_request_denied"), 0);
  // A request that has not run is still denied as before.
  const std::string other = file_counting_request(false);
  ASSERT_TRUE(deny_agent_request_cmd(ctx(), other));
  EXPECT_EQ(locked_status(other), AgentRequestStatus::denied);
  // The count is still the one from the first request: the denied one uses the same runs.txt and
  // added no line.
  EXPECT_EQ(runs(), 1u);
}

// After a revoke its pending request ran when approved, and approving it
// with trust put the dead id on the trust list.
TEST_F(OneRunTest, NothingOfARevokedAgentCanBeApprovedOrTrusted) {
  const auto agent = register_agent("Agent One");
  const auto s = script("count.sh", "echo run >> runs.txt\n");
  // Files the same counting script for the registered agent each time, so the requests differ only
  // in the state they are brought to before the revoke.
  auto file = [&] {
    auto p = payload(s.string(), {}, std::string("GitHub"));
    p.cwd = dir.path().string();
    auto id = create_agent_request(ctx(), filer(agent.agent_id), std::move(p));
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  };
  const std::string pending = file();
  const std::string trusting = file();
  const std::string left_approved = file();
  {
    // Approved and audited, but not run (as when trusting the agent fails).
    std::lock_guard lock(shared.requests->mutex);
    AgentRequest& r = shared.requests->requests.at(left_approved);
    // Setting the state by hand gives a request that execute_approved_agent_request_cmd would
    // accept without asking again. That makes it the one a revoke must stop most urgently.
    r.status = AgentRequestStatus::approved;
    r.approval_audited = true;
  }
  // The vault is locked only now, so the first three requests are already tied to their entry and
  // the fourth alone waits for the unlock.
  lock_vault();
  const std::string waiting = file();  // waits for the unlock
  unlock_entries({entry("GitHub", "hunter2-secret", "https://github.com")});
  // The revoke has to reach requests in three different states: pending, approved and waiting for
  // the unlock.
  ASSERT_TRUE(revoke_agent_cmd(ctx(), agent.agent_id));

  for (const auto& id : {pending, trusting, left_approved, waiting})
    EXPECT_EQ(locked_status(id), AgentRequestStatus::denied) << id;
  // The current digest is passed each time, so an outdated digest cannot be the reason for the
  // refusal.
  EXPECT_FALSE(approve_agent_request_cmd(ctx(), pending, false, locked_digest(pending)));
  EXPECT_FALSE(approve_agent_request_cmd(ctx(), trusting, true, locked_digest(trusting)));
  EXPECT_FALSE(execute_approved_agent_request_cmd(ctx(), left_approved));
  EXPECT_FALSE(approve_agent_request_after_unlock_cmd(ctx(), waiting, locked_digest(waiting)));
  // Trust is refused by looking the id up in the registry, from which the revoke removed it.
  // Without that, a dead id could get back on the trust list by this direct route.
  EXPECT_EQ(set_agent_trusted_cmd(ctx(), agent.agent_id, true).error().message(),
            std::string(kAgentNotFoundPrefix) + agent.agent_id);
  EXPECT_FALSE(is_trusted_agent(*shared.trusted, agent.agent_id));
  // Nor can it file anything more, with a token it kept or not.
  auto again = create_agent_request(ctx(), filer(agent.agent_id), payload("/bin/true"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status(), 401);
  EXPECT_EQ(runs(), 0u);
  const auto actions = audit_actions();
  // One line for each of the four requests, written as "cancelled" and not as "denied", so the log
  // tells a revoke from a person's answer.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "agent_request_cancelled"), 4);
  // Positive control: the same steps for an agent still registered run.
  const std::string control = file_counting_request(false);
  ASSERT_TRUE(approve_agent_request_cmd(ctx(), control, false, locked_digest(control)));
  EXPECT_EQ(runs(), 1u);
}

TEST_F(OneRunTest, SixteenExecutesOfARequestLeftApprovedRunItOnce) {
  // Approved and audited, but not run (as when trusting the agent fails):
  // the one execute that claims it runs it.
  const std::string id = file_counting_request(false);
  {
    // The lock ends with this block, before the callers start; they need the same mutex to claim
    // the request.
    std::lock_guard lock(shared.requests->mutex);
    AgentRequest& r = shared.requests->requests.at(id);
    r.status = AgentRequestStatus::approved;
    r.approval_audited = true;
  }
  constexpr int kExecutes = 16;
  std::latch go(kExecutes);
  // Atomic because several callers could succeed at once if the claim failed to exclude them, and
  // the count must show that correctly.
  std::atomic<int> ran = 0;
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kExecutes; ++i)
      callers.emplace_back([&] {
        go.arrive_and_wait();
        if (execute_approved_agent_request_cmd(ctx(), id)) ++ran;
      });
  }
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(runs(), 1u);
  EXPECT_EQ(locked_status(id), AgentRequestStatus::finished);
}

TEST_F(OneRunTest, ARequestThatWaitedForTheUnlockRunsOnce) {
  lock_vault();
  const auto s = script("count.sh", "echo run >> runs.txt\n");
  auto p = payload(s.string(), {}, std::string("GitHub"));
  p.cwd = dir.path().string();
  auto id = create_agent_request(ctx(), filer(), std::move(p));
  ASSERT_TRUE(id);
  unlock_entries({entry("GitHub", "hunter2-secret", "https://github.com")});
  ASSERT_TRUE(present_agent_request_after_unlock(ctx(), *id));
  // Read after the presentation, which renews the digest. Both kinds of approval below use this
  // one value.
  const std::string shown = locked_digest(*id);
  constexpr int kApprovals = 16;
  std::latch go(kApprovals);
  std::atomic<int> ran = 0;
  {
    std::vector<std::jthread> approvers;
    for (int i = 0; i < kApprovals; ++i)
      approvers.emplace_back([&, i] {
        go.arrive_and_wait();
        // Half through the after-unlock door, half through the ordinary one.
        const auto r = i % 2 ? approve_agent_request_after_unlock_cmd(ctx(), *id, shown)
                             : approve_agent_request_cmd(ctx(), *id, false, shown);
        // The eight odd callers use the after-unlock approval and the eight even ones the ordinary
        // approval. However they interleave, the two must share one claim on the request, so the
        // sum over both is 1.
        if (r) ++ran;
      });
  }
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(runs(), 1u);
  // Once the request has run, the ordinary approval no longer answers that the vault is locked:
  // the wait for the unlock is over and the record's own state counts.
  EXPECT_EQ(approve_agent_request_cmd(ctx(), *id, false, shown).error().message(), kRequestAlreadyApproved);
  EXPECT_EQ(runs(), 1u);
}

}  // namespace
}  // namespace pemberdax::agents::testing

#include "pemberdax/agents/commands.hpp"

namespace pemberdax::agents::testing {
namespace {

class AgentCommandsTest : public AgentFixture {};

TEST_F(AgentCommandsTest, RepliesAsTheFrontEndReadsThem) {
  auto rid = start_agent_register_cmd(ctx(), "front");
  ASSERT_TRUE(rid);
  // The 64 characters of the id and the two quotes around them. The approval below cuts the quotes
  // off with substr(1, 64).
  EXPECT_EQ(rid->size(), 66u);  // a JSON string
  // Only an agent of the registry can be trusted.
  EXPECT_EQ(set_agent_trusted_cmd(ctx(), "x", true).error().message(), "agent not found: x");
  // Taking trust away works for an id the registry does not know, while giving it does not. A
  // command without a value to return answers with the JSON text null.
  EXPECT_EQ(*set_agent_trusted_cmd(ctx(), "x", false), "null");
  EXPECT_EQ(set_agent_trusted_cmd(ctx(), "mcp-session", true).error().message(), kMcpCannotBeTrusted);
  EXPECT_EQ(read_local_agent_id_cmd(*env), "null");
  auto a = approve_agent_register_cmd(ctx(), rid->substr(1, 64));
  ASSERT_TRUE(a);
  // The agent's id is new on each run, so only the start of the reply is compared; rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(a->rfind("{\"agent_id\":\"", 0), 0u);
  EXPECT_EQ(read_agent_audit_log_cmd(*env, 0), "[]");
  // The TOML text travels inside a JSON string, so its line break arrives as a backslash and an n,
  // not as a real line break.
  EXPECT_EQ(generate_mcp_config_cmd("codex", std::nullopt).rfind("{\"config\":\"[mcp_servers.quarn]\\n", 0), 0u);
  EXPECT_EQ(deny_agent_request_cmd(ctx(), "nope").error().message(), kRequestNotFound);
}

}  // namespace
}  // namespace pemberdax::agents::testing

namespace pemberdax::agents::testing {
namespace {

// The exact bytes the window, the digest and the audit log get: any change
// in how these records are written shows here first.
class AgentJsonBytesTest : public AgentFixture {};

// The values are picked to strain the writer: quotes in the name, a line break in a variable, a
// letter outside ASCII in the path.
AgentRequest sample_request() {
  AgentRequest r;
  r.request_id = "req-1";
  r.agent_id = "agent-1";
  r.agent_name = "Agent \"One\"";
  r.entry_ref = "GitHub";
  r.command = "git";
  r.program = "/usr/bin/git";
  r.args = {"status", "--short"};
  r.cwd = "/tmp/w\u00e9rk";
  // B is put in before A, while the expected payload lists A first, so the output order cannot
  // come from the order of insertion.
  r.extra_env["B"] = "quarn://personal/GitHub";
  r.extra_env["A"] = "line\nbreak";
  r.entry_resolved = true;
  r.shown_entry_id = "e-1";
  r.shown_entry_name = "GitHub";
  // Must come last, because the digest covers fields set above; one set afterwards would leave the
  // stored digest outdated.
  r.approval_digest = approval_digest(r);
  return r;
}

TEST_F(AgentJsonBytesTest, EventPayloadDigestAndAuditLinesKeepTheirBytes) {
  AgentRequest r = sample_request();
  // The digest covers the agent's id (Python's sha256 over its sorted
  // compact JSON gives the same); the fingerprint is sha256("agent-1")'s
  // first 8 bytes.
  EXPECT_EQ(r.approval_digest, "fbd7921e94dcdb8af94afc78368b0aeea5c776ea4066d015833e4867f4f098f2");
  EXPECT_EQ(
      agent_request_event_payload(r, 1700000000),
      R"({"agent_fingerprint":"6ff3-b3bd-11c4-4cac","agent_id":"agent-1","agent_name":"Agent \"One\"","agent_registered_at":null,"approval_digest":"fbd7921e94dcdb8af94afc78368b0aeea5c776ea4066d015833e4867f4f098f2","args":["status","--short"],"awaiting_unlock":false,"command":"git","created_at":1700000000,"cwd":"/tmp/wérk","domain":null,"entry":{"id":"e-1","name":"GitHub"},"entry_ref":"GitHub","entry_resolved":true,"env":{"A":"line\nbreak","B":"quarn://personal/GitHub"},"env_keys":["A","B"],"program":"/usr/bin/git","request_id":"req-1"})");
  // From here the record takes on the look of a request filed under a locked vault, with the
  // optional fields empty, to pin how those are written.
  r.shown_entry_id.reset();
  r.shown_entry_name.reset();
  r.entry_resolved = false;
  r.awaiting_unlock = true;
  r.cwd.reset();
  r.program.reset();
  r.domain = "github.com";
  // The digest is only computed here, not stored back in the record. The payload below therefore
  // still carries the old fbd7... value: it copies the stored digest and does not work it out
  // again.
  EXPECT_EQ(approval_digest(r), "fab71569e56eef34fd7803c6a10b76df7cdb1ca26f7dcbc4dacb1336eec357da");
  // Without an entry the whole "entry" object becomes null, not an object with empty fields, and
  // the unset path and program are written as null instead of being left out.
  EXPECT_EQ(
      agent_request_event_payload(r, 0),
      R"({"agent_fingerprint":"6ff3-b3bd-11c4-4cac","agent_id":"agent-1","agent_name":"Agent \"One\"","agent_registered_at":null,"approval_digest":"fbd7921e94dcdb8af94afc78368b0aeea5c776ea4066d015833e4867f4f098f2","args":["status","--short"],"awaiting_unlock":true,"command":"git","created_at":0,"cwd":null,"domain":"github.com","entry":null,"entry_ref":"GitHub","entry_resolved":false,"env":{"A":"line\nbreak","B":"quarn://personal/GitHub"},"env_keys":["A","B"],"program":null,"request_id":"req-1"})");

  unlock_entries({entry("GitHub", "hunter2-secret", "https://github.com")});
  auto p = payload("/bin/echo", {"hi"}, std::string("GitHub"));
  // A plain value and a reference go in side by side: the log must redact the first and keep the
  // second.
  p.extra_env["API_TOKEN"] = "literal-secret";
  p.extra_env["REF"] = "quarn://personal/GitHub";
  auto id = create_agent_request(ctx(), filer(), p);
  ASSERT_TRUE(id);
  ASSERT_TRUE(approve_agent_request(ctx(), *id, false, digest(*id)));
  EXPECT_EQ(deny_agent_request(ctx(), *id).error().message(), kRequestFinished);  // and writes no line
  auto denied = create_agent_request(ctx(), filer(), payload("/bin/echo", {"no"}, std::string("GitHub")));
  ASSERT_TRUE(denied);
  ASSERT_TRUE(deny_agent_request(ctx(), *denied));
  // The entry's id is not known beforehand, so it is taken from the record. Both requests name
  // GitHub, so this one id serves for the lines of both.
  const auto stored_entry = shared.requests->requests.at(*id).shown_entry_id;
  ASSERT_TRUE(stored_entry);
  std::istringstream in(read_text(data / kAuditFileName));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Ids and digests change from run to run, so each is swapped for a fixed label before the
    // comparison. The inner loop repeats until no occurrence is left, and it ends because no label
    // contains the text it replaces.
    for (const auto& [from, to] :
         {std::pair{*id, "<id>"}, std::pair{*denied, "<denied>"}, std::pair{digest(*id), "<digest>"},
          std::pair{digest(*denied), "<digest2>"}, std::pair{*stored_entry, "<entry>"}})
      for (std::size_t at; (at = line.find(from)) != std::string::npos;) line.replace(at, from.size(), to);
    lines.push_back(line);
  }
  // Created and approved lines carry the digest, program, environment and entry; finished and
  // denied lines leave these out and are tied to them by the request id.
  const std::vector<std::string> golden{
      R"({"action":"agent_request_created","agent_id":"agent-1","agent_name":"Agent One","approval_digest":"<digest>","args":["hi"],"command":"/bin/echo","cwd":null,"decision":"pending","domain":null,"entry_id":"<entry>","entry_ref":"GitHub","env":{"API_TOKEN":"[REDACTED]","REF":"quarn://personal/GitHub"},"program":"/bin/echo","request_id":"<id>","ts":1800000000})",
      R"({"action":"agent_request_approved","agent_id":"agent-1","agent_name":"Agent One","approval_digest":"<digest>","args":["hi"],"command":"/bin/echo","cwd":null,"decision":"approved","domain":null,"entry_id":"<entry>","entry_ref":"GitHub","env":{"API_TOKEN":"[REDACTED]","REF":"quarn://personal/GitHub"},"program":"/bin/echo","request_id":"<id>","ts":1800000000})",
      R"({"action":"agent_request_finished","agent_id":"agent-1","agent_name":"Agent One","command":"/bin/echo","cwd":null,"decision":"executed","execution_status":"success","exit_code":0,"request_id":"<id>","result_stored":true,"ts":1800000000})",
      R"({"action":"agent_request_created","agent_id":"agent-1","agent_name":"Agent One","approval_digest":"<digest2>","args":["no"],"command":"/bin/echo","cwd":null,"decision":"pending","domain":null,"entry_id":"<entry>","entry_ref":"GitHub","env":{},"program":"/bin/echo","request_id":"<denied>","ts":1800000000})",
      R"({"action":"agent_request_denied","agent_id":"agent-1","agent_name":"Agent One","command":"/bin/echo","decision":"denied","request_id":"<denied>","ts":1800000000})"};
  // Five lines for two requests: three for the one that ran, two for the denied one. Comparing the
  // whole vector also catches an extra line, such as one from the refused denial.
  EXPECT_EQ(lines, golden);
}

}  // namespace
}  // namespace pemberdax::agents::testing
