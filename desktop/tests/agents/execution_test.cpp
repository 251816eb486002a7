// Running approved requests as real children through /bin/sh scripts.

#include "pemberdax/agents/execution.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "agent_fixture.hpp"
#include "pemberdax/agents/redaction.hpp"
#include "pemberdax/testing/sanitizers.hpp"

namespace pemberdax::agents::testing {
namespace {

using forms::AgentExecutionStatus;

// The live processes whose command line holds `marker`, found from outside
// (a run's own pids are those of its sandbox's process namespace).
std::vector<long> live_processes_with(const std::string& marker) {
  std::vector<long> out;
  for (const auto& d : std::filesystem::directory_iterator("/proc")) {
    const std::string name = d.path().filename().string();
    // Only all-digit names under /proc are processes; entries such as "self" or "meminfo" are
    // passed over, which also keeps std::stol below from throwing on them.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text(d.path() / "cmdline");
    // The kernel separates arguments with NUL bytes; as spaces, they let a marker that spans
    // several arguments match too.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) == std::string::npos) continue;
    const std::string stat = read_text(d.path() / "stat");
    // The state letter comes two places after the ')' that closes the process name: in "123 (sh) Z
    // 1" the ')' is at 7 and the 'Z' at 9. The search runs from the right because the name may
    // hold a ')' itself. A zombie has already ended and only waits to be reaped, so it does not
    // count as live.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    out.push_back(std::stol(name));
  }
  return out;
}

// Polls because a killed process leaves /proc a little after the kill. The 500 waits of 10 ms give
// it about 5 seconds, well short of the 30-second sleeps in the scripts, so a survivor cannot pass
// by simply finishing its sleep.
bool none_left(const std::string& marker) {
  for (int i = 0; i < 500; ++i) {
    if (live_processes_with(marker).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Has no time limit of its own: the caller's predicate must turn false in the end, as it does when
// the run returns.
bool appears(const std::filesystem::path& p, const std::function<bool()>& still_running) {
  while (still_running()) {
    if (std::filesystem::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look, for a file made between the last check in the loop and the end of the run.
  return std::filesystem::exists(p);
}

// Starts each test with two entries unlocked: one complete, with a TOTP secret, and one whose
// password is only blanks, which a run has to treat as no match. Tests that need other secrets
// unlock their own set in the body.
class ExecutionTest : public AgentFixture {
 public:
  void SetUp() override {
    model::VaultEntry gh = entry("GitHub", "hunter2-secret", "https://github.com/login");
    gh.totp_secret = "JBFHX9CSUMMI2IFV";
    unlock_entries({gh, entry("Nopass", "   ")});
  }
};

TEST_F(ExecutionTest, TheChildSeesItsCredentialsAndTheOutputComesBackRedacted) {
  // The child writes its environment to a file because its stdout comes back redacted; only the
  // file shows the values it really received.
  const auto dump = dir.path() / "env.txt";
  const auto s = script("env.sh",
                        "env > \"$DUMP\"; pwd >> \"$DUMP\"\n"
                        "echo \"user=$QUARN_USERNAME pw=$QUARN_PASSWORD ref=$FROM_REF\"\n");
  auto p = payload(s.string(), {}, std::string("GitHub"));
  p.cwd = dir.path().string();
  p.extra_env["DUMP"] = "env.txt";  // in the working folder: a plain value names no path
  p.extra_env["FROM_REF"] = "quarn://personal/github.com/user";
  auto r = run(std::move(p));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, AgentExecutionStatus::success) << r->stderr_text;
  EXPECT_EQ(r->exit_code, 0);
  // The username is taken out as well as the password, and so is the value that came in through
  // the reference.
  EXPECT_EQ(r->stdout_text, "user=[REDACTED] pw=[REDACTED] ref=[REDACTED]\n");
  const std::string seen = read_text(dump);
  // The newline at the end of each string pins the end of the value, so a longer PATH or URL would
  // not match.
  for (const char* want :
       {"QUARN_USERNAME=alice\n", "QUARN_PASSWORD=hunter2-secret\n", "QUARN_URL=https://github.com/login\n",
        "FROM_REF=alice\n", "HOME=/nonexistent\n", "PATH=/usr/bin:/bin\n"})
    EXPECT_NE(seen.find(want), std::string::npos) << want << "\n" << seen;
  // The code changes with the clock, so only the presence of the variable is checked.
  EXPECT_NE(seen.find("QUARN_TOTP="), std::string::npos);
  EXPECT_NE(seen.find(dir.path().string() + "\n"), std::string::npos);  // the working folder
}

TEST_F(ExecutionTest, ExitCodesTruncationAndTheCharacterAtTheCut) {
  struct Case {
    std::string body;
    std::optional<int> exit_code;
    AgentExecutionStatus status;
    std::string stdout_text;
  };
  const std::string note = "\n[output truncated at 8192 bytes]";
  // A non-zero exit outranks truncation: the same 10000 bytes give output_truncated with exit 0
  // but failed with exit 3, and the note is added in both. In the last case the two-byte character
  // \303\251 takes bytes 8192 and 8193, so the cut would split it; it is dropped whole and 8191
  // bytes remain.
  const Case cases[] = {
      {"echo hello\n", 0, AgentExecutionStatus::success, "hello\n"},
      {"echo out; echo err >&2; exit 3\n", 3, AgentExecutionStatus::failed, "out\n"},
      {"head -c 10000 /dev/zero | tr '\\000' x\n", 0, AgentExecutionStatus::output_truncated,
       std::string(8192, 'x') + note},
      {"head -c 10000 /dev/zero | tr '\\000' x; exit 3\n", 3, AgentExecutionStatus::failed,
       std::string(8192, 'x') + note},
      {"head -c 8191 /dev/zero | tr '\\000' a; printf '\\303\\251tail'\n", 0, AgentExecutionStatus::output_truncated,
       std::string(8191, 'a') + note},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto s = script("case" + std::to_string(i++) + ".sh", c.body);
    auto r = run(payload(s.string(), {}, std::string("GitHub")));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->stdout_text, c.stdout_text) << c.body;
  }
}

TEST_F(ExecutionTest, A100MegabyteFloodIsReadWithBoundedMemory) {
  // ru_maxrss is the highest memory use of the process so far and never falls, so the difference
  // is how far this run raised the peak. The bound of 16 MiB is far below the 100 MB the child
  // writes.
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto s = script("flood.sh", "head -c 100000000 /dev/zero | tr '\\000' y\n");
  auto r = run(payload(s.string(), {}, std::string("GitHub")));
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, AgentExecutionStatus::output_truncated);
  EXPECT_EQ(r->stdout_text, std::string(8192, 'y') + "\n[output truncated at 8192 bytes]");
#if !defined(PEMBERDAX_SANITIZED_HEAP)
  // Under AddressSanitizer every freed block waits in its quarantine, so the
  // process's peak tells nothing of what the reader held; the reader's own
  // bound is checked below in every build.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "kB";
#endif

  // The reader itself never holds more than the limit and its headroom.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The 64 chunks make 4 MiB, more than a pipe buffers by default, so writing them on the reading
  // thread would block for good. Closing the write end is what gives the reader its end of file.
  std::jthread writer([&] {
    const std::string chunk(65536, 'z');
    for (int i = 0; i < 64; ++i)
      if (::write(fds[1], chunk.data(), chunk.size()) < 0) break;
    ::close(fds[1]);
  });
  const OutputCapture cap = read_pipe_capped(storage::FileHandle(fds[0]), kOutputLimit);
  // An exact size and not just an upper bound: the flood is large enough to fill the capture to
  // its last byte.
  EXPECT_EQ(cap.bytes.size(), kOutputLimit + kCaptureHeadroom);
  EXPECT_TRUE(cap.truncated);
}

TEST_F(ExecutionTest, NoPrefixOfAPasswordSurvivesTheCaptureCut) {
  const std::string pw = "Zq7-long-password-for-the-capture-cut-45bytes";
  // The case arithmetic rests on this length. 545 copies are 24525 bytes, and 30 more make 24555,
  // under the limit of 24577. Of 600 copies, 546 fit whole in 24570 bytes, which leaves 7 bytes of
  // the next one. A password of another length would move the cut.
  ASSERT_EQ(pw.size(), 45u);
  unlock_entries({entry("Long", pw)});
  struct Case {
    const char* tail;  // what follows the copies
    int copies;
  };
  // 545 copies and the first 30 bytes: all of it within the capture. 600
  // copies: the capture limit (24577 bytes) cuts 7 bytes into a copy.
  const Case cases[] = {{"printf %s \"$(printf %s \"$QUARN_PASSWORD\" | cut -c1-30)\"\n", 545}, {"", 600}};
  for (const auto& c : cases) {
    // The copies are printed with nothing between them, and stderr gets a 30-byte prefix in both
    // cases, so each stream ends in an incomplete password.
    const auto s = script("copies.sh", "i=0; while [ $i -lt " + std::to_string(c.copies) +
                                           " ]; do printf %s \"$QUARN_PASSWORD\"; i=$((i+1)); done\n" + c.tail +
                                           "printf %s \"$(printf %s \"$QUARN_PASSWORD\" | cut -c1-30)\" >&2\n");
    // Filed and approved in separate steps to keep the id, which is needed to read the stored
    // result back.
    auto id = create_agent_request(ctx(), filer(), payload(s.string(), {}, std::string("Long")));
    ASSERT_TRUE(id);
    auto r = approve_agent_request(ctx(), *id, false, digest(*id));
    ASSERT_TRUE(r) << r.error().message();
    const AgentRequestStatusView status = agent_request_status(ctx(), *id, RequestReader{true, std::nullopt});
    ASSERT_TRUE(status.result);
    // The reply is built from the stored result, so a prefix kept there would show even if the
    // returned streams were free of it.
    const std::string texts[] = {r->stdout_text, r->stderr_text, execution_result_reply(*status.result)};
    for (const auto& text : texts) {
      EXPECT_EQ(text.find(pw.substr(0, 4)), std::string::npos)
          << c.copies << ": " << text.substr(text.size() > 80 ? text.size() - 80 : 0);
      // Without this check an empty text would pass the search above.
      EXPECT_NE(text.find(kRedactedMarker), std::string::npos) << c.copies << ": " << text.substr(0, 300);
    }
  }
  // secret_prefix_tail gives the number of bytes at the end of a text that begin a listed secret
  // without completing it: 4 for "xZq7-", 0 for "xZq7". redact_output has to handle both kinds:
  // the full password in the middle and the 44 of its 45 bytes at the end.
  RedactionList list;
  list.add(pw);
  EXPECT_EQ(secret_prefix_tail("x" + pw.substr(0, 4), list), 4u);
  EXPECT_EQ(secret_prefix_tail("x" + pw.substr(0, 3), list), 0u);  // too short to tell
  EXPECT_EQ(secret_prefix_tail(pw, list), 0u);                     // whole: pass one's
  EXPECT_EQ(redact_output("ok " + pw + " " + pw.substr(0, 44), list), "ok [REDACTED] [REDACTED]");
}

TEST_F(ExecutionTest, TheTimeLimitKillsTheWholeGroupGrandchildrenIncluded) {
  // Far shorter than the 30-second sleeps, so only the limit can end this run.
  env->limits.timeout = std::chrono::seconds(3);
  // The script starts itself again as the grandchild: both carry its path.
  const auto s = script("slow.sh",
                        "if [ \"$1\" = nap ]; then sleep 30; exit; fi\n"
                        "\"$0\" nap &\necho started >&2; touch ready; sleep 30\n");
  auto p = payload(s.string(), {}, std::string("GitHub"));
  // The script touches "ready" by a relative name, so it has to run in the folder where the test
  // looks for it.
  p.cwd = dir.path().string();
  // Atomic because the runner thread sets it while this thread polls it. The result r needs no
  // such care, as it is read only after the join.
  std::atomic<bool> running = true;
  std::optional<Result<forms::AgentExecutionResult>> r;
  // The run blocks until the command ends, so it gets its own thread and this one can look at the
  // processes while they live. The thread is declared after everything it uses: if an ASSERT
  // returns early, it is joined before those variables are destroyed.
  std::jthread runner([&] {
    r = run(std::move(p));
    running = false;
  });
  ASSERT_TRUE(appears(dir.path() / "ready", [&] { return running.load(); }));
  EXPECT_GE(live_processes_with(s.string()).size(), 2u);  // both are there to be killed
  runner.join();
  ASSERT_TRUE(*r) << (*r).error().message();
  EXPECT_EQ((*r)->status, AgentExecutionStatus::timed_out);
  // A run stopped by the limit has no exit code, and what it wrote before then is kept ahead of
  // the note.
  EXPECT_FALSE((*r)->exit_code);
  EXPECT_EQ((*r)->stderr_text, "started\n\n[command timed out after 3s]");
  EXPECT_TRUE(none_left(s.string()));
}

TEST_F(ExecutionTest, AGrandchildThatLeftTheGroupCannotHoldTheRunOpen) {
  // setsid puts it out of reach of the group kill; the sandbox ends with
  // the command, and the pipes are closed on our side after the grace.
  const auto s = script("escape.sh",
                        "if [ \"$1\" = nap ]; then touch napping; sleep 30; exit; fi\n"
                        "setsid \"$0\" nap &\nwhile [ ! -e napping ]; do sleep 0.01; done; echo done\n");
  auto p = payload(s.string(), {}, std::string("GitHub"));
  p.cwd = dir.path().string();
  auto r = run(std::move(p));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, AgentExecutionStatus::success);
  EXPECT_EQ(r->stdout_text, "done\n");
  // Shows that the grandchild really started; otherwise none_left could pass with nothing to find.
  // The script waits for this file before it ends, so the command never finishes ahead of the
  // escape.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "napping"));
  EXPECT_TRUE(none_left(s.string()));
}

// Whatever else the command reached (here a file that holds them), its
// output carries no secret of the vault or of the program: other entries'
// passwords, TOTP secrets and old passwords, the environments' values.
TEST_F(ExecutionTest, NoSecretOfTheVaultReachesTheAgentWhateverTheCommandRead) {
  model::VaultEntry gh = entry("GitHub", "hunter2-secret", "https://github.com/login");
  model::VaultEntry bank = entry("Bank", "Bank-Pass-7Qz!x9", "https://bank.example");
  bank.totp_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY";
  // A password that has been replaced may still be in use elsewhere, so the entry's history has to
  // be redacted too.
  bank.history.push_back(model::EntrySnapshot{});
  bank.history.back().password = "Old-Bank-Pass-2019";
  model::VaultEntry mail = entry("Mail", "mail-passphrase-correct-horse", std::nullopt, std::string("bob"));
  model::Vault v = storage::new_empty_vault();
  v.entries = {gh, bank, mail};
  model::Environment prod;
  prod.id = "env-1";
  prod.name = "prod";
  // The two variables differ in their last flag, and both values are expected to be redacted.
  prod.variables.push_back({"DB_PASSWORD", model::EnvironmentValue{SecretString("db-Secret-Value-42")}, true});
  prod.variables.push_back({"API_BASE", model::EnvironmentValue{SecretString("https://api.internal.example")}, false});
  v.environments.push_back(std::move(prod));
  unlock_with(std::move(v));
  const std::string bridge_token = "Tk9-bridge-token-Qw8zK2mV9xR4tY7";
  std::filesystem::create_directories(data);
  // The file ends in a newline that is not part of the token: the leak below has the token in
  // mid-line, where a value listed with its newline would not match.
  std::ofstream(data / "bridge-token") << bridge_token << "\n";

  // None of these belongs to the GitHub entry the request names, so redacting only the credentials
  // handed to the child would not be enough.
  const std::string secrets[] = {"Bank-Pass-7Qz!x9",   "GEZDGNBVGY3TQOJQGEZDGNBVGY",   "Old-Bank-Pass-2019",
                                 "db-Secret-Value-42", "https://api.internal.example", "mail-passphrase-correct-horse",
                                 bridge_token};
  const auto work = dir.path() / "work";
  std::filesystem::create_directories(work);
  std::string leaked;
  // The words around each secret let the exact comparison below show that the secret goes and its
  // surroundings stay.
  for (const auto& secret : secrets) leaked += "got " + secret + " here\n";
  std::ofstream(work / "leak.txt") << leaked;
  // The control: the file holds them, and the read gives them outside.
  ASSERT_EQ(read_text(work / "leak.txt"), leaked);
  auto p = payload("/bin/cat", {"leak.txt"}, std::string("GitHub"));
  p.cwd = work.string();
  // Passed as a copy, since the same payload runs again once the file has been rewritten.
  auto r = run(p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, AgentExecutionStatus::success) << r->stderr_text;
  for (const auto& secret : secrets) {
    // The first window is searched for, not the whole secret, so a partly redacted value fails as
    // well.
    EXPECT_EQ(r->stdout_text.find(secret.substr(0, kSecretWindow)), std::string::npos) << secret;
  }
  std::string want;
  for (std::size_t i = 0; i < std::size(secrets); ++i) want += "got [REDACTED] here\n";
  EXPECT_EQ(r->stdout_text, want);
  // A configuration value is taken whole, not by its pieces.
  std::ofstream(work / "leak.txt") << "see https://api.internal.example/v2 and https://api.other.example\n";
  r = run(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "see [REDACTED]/v2 and https://api.other.example\n");
}

TEST_F(ExecutionTest, FailuresBeforeAndAfterTheStart) {
  struct Case {
    forms::McpRequestPayload p;
    std::string stderr_text;
    std::string_view decision;  // what the audit line says happened
  };
  const auto killed = script("killed.sh", "echo bye >&2; kill -9 $$\n");
  auto missing_cwd = payload("/bin/sh", {"-c", "true"}, std::string("GitHub"));
  // A missing working folder surfaces as a failure to spawn, and the message names the command,
  // not the folder.
  missing_cwd.cwd = (dir.path() / "nowhere").string();
  auto by_domain = payload("/bin/true");
  by_domain.domain = "nothing.example";
  by_domain.entry_ref = std::nullopt;
  // This entry exists, but its blank password leaves nothing to hand over, so the outcome reads as
  // if no entry had matched.
  auto nopass = payload("/bin/true", {}, std::string("Nopass"));
  // The first two commands start and then fail; the other four never start. "sh -c" is taken as
  // one program name and not split at the space.
  const Case cases[] = {
      {payload(killed.string(), {}, std::string("GitHub")), "bye\n\n[command terminated by signal 9 (SIGKILL)]",
       kDecisionExecuted},
      {payload("/bin/false", {}, std::string("GitHub")), "", kDecisionExecuted},
      {missing_cwd, "failed to spawn '/bin/sh': No such file or directory", kDecisionNotExecuted},
      {payload("sh -c", {}, std::string("GitHub")), "failed to spawn 'sh -c': No such file or directory",
       kDecisionNotExecuted},
      {by_domain, "no entry matched ref 'None' / domain 'Some(\"nothing.example\")' and no extra env provided",
       kDecisionNotExecuted},
      {nopass, "no entry matched ref 'Some(\"Nopass\")' / domain 'None' and no extra env provided",
       kDecisionNotExecuted},
  };
  for (const auto& c : cases) {
    auto r = run(c.p);
    // Even a command that never started yields a result and not an error, so the status is failed
    // in each case and only the audit decision tells the two kinds apart.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, AgentExecutionStatus::failed);
    EXPECT_EQ(r->stderr_text, c.stderr_text);
    // Held in a variable because last refers into it.
    const json::Value line = audit_lines().back();
    const auto& last = line.as_object();
    EXPECT_EQ(last.find("action")->as_string(), "agent_request_finished");
    EXPECT_EQ(last.find("decision")->as_string(), c.decision) << c.stderr_text;
  }
}

TEST_F(ExecutionTest, ALockedVaultFailsTheRunAndAuditsIt) {
  auto id = create_agent_request(ctx(), filer(), payload("/bin/true", {}, std::string("GitHub")));
  ASSERT_TRUE(id);
  // Approval and run are separate calls here so that the vault can be locked between them, after
  // the claim has succeeded.
  auto claimed = approve_agent_request_record(ctx(), true, *id);
  ASSERT_TRUE(claimed);
  lock_vault();
  auto r = run_claimed_agent_request(ctx(), *id, std::move(*claimed));
  ASSERT_TRUE(r);
  // Nothing ran, yet the result carries exit code 1, and the audit line repeats it.
  EXPECT_EQ(*r, (forms::AgentExecutionResult{1, "", "vault is locked", AgentExecutionStatus::failed}));
  const json::Value last = audit_lines().back();
  EXPECT_EQ(json::to_json_string(*last.as_object().find("exit_code")), "1");
  EXPECT_EQ(last.as_object().find("execution_status")->as_string(), "failed");
  EXPECT_EQ(last.as_object().find("decision")->as_string(), kDecisionNotExecuted);
  EXPECT_TRUE(last.as_object().find("result_stored")->as_bool());
  // Finished: a further run needs a new approval and writes nothing.
  const auto n = audit_lines().size();
  EXPECT_EQ(execute_agent_request(ctx(), *id).error().message(), "request is finished (must be approved)");
  EXPECT_EQ(audit_lines().size(), n);
}

}  // namespace
}  // namespace pemberdax::agents::testing
