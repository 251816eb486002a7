// The audit log, the registry and trust files, and registration.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "agent_fixture.hpp"
#include "pemberdax/base/text.hpp"
#include "pemberdax/forms/files.hpp"

namespace pemberdax::agents::testing {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

class AuditLogTest : public AgentFixture {};

TEST_F(AuditLogTest, LinesAreKeySortedCompactObjectsThatPythonReadsBack) {
  json::Object rec;
  rec.insert_or_assign("ts", json::Value::u64(7));
  rec.insert_or_assign("action", json::Value("x"));
  rec.insert_or_assign("request_id", json::Value("r"));
  rec.insert_or_assign("cwd", json::Value(nullptr));
  append_audit_log(data / "deeper", json::Value(std::move(rec)));
  EXPECT_EQ(read_text(data / "deeper" / kAuditFileName),
            "{\"action\":\"x\",\"cwd\":null,\"request_id\":\"r\",\"ts\":7}\n");

  // Python's json: the keys in the order written, null kept apart from absent.
  auto out =
      pemberdax::testing::run_python({"-c",
                                      "import json,sys\n"
                                      "for line in open(sys.argv[1], encoding='utf-8'):\n"
                                      "  o = json.loads(line)\n"
                                      "  print(','.join(o.keys()), 'cwd' in o and o['cwd'] is None, 'domain' in o)\n",
                                      (data / "deeper" / kAuditFileName).string()});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "action,cwd,request_id,ts True False\n");
}

TEST_F(AuditLogTest, ConcurrentAppendsLandAsWholeLines) {
  constexpr int kThreads = 8, kEach = 1000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          json::Object rec = audit_record("agent_request_created", 1);
          rec.insert_or_assign("request_id", json::Value(std::string(200, static_cast<char>('a' + t))));
          rec.insert_or_assign("n", json::Value::u64(static_cast<std::uint64_t>(i)));
          append_audit_log(data, json::Value(std::move(rec)));
        }
      });
  }
  auto out = pemberdax::testing::run_python({"-c",
                                             "import json,sys,collections\n"
                                             "c = collections.Counter()\n"
                                             "for line in open(sys.argv[1], encoding='utf-8'):\n"
                                             "  o = json.loads(line); c[o['request_id'][0]] += 1\n"
                                             "print(sum(c.values()), len(c), min(c.values()))\n",
                                             (data / kAuditFileName).string()});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "8000 8 1000\n");
}

TEST_F(AuditLogTest, AFifoPlantedAsTheLogHoldsNothingUpAndRunsNothing) {
  unlock_entries({entry("GitHub", "hunter2-secret", "https://github.com")});
  const auto marker = dir.path() / "ran";
  const auto s = script("ran.sh", "touch '" + marker.string() + "'\n");
  std::filesystem::create_directories(data);
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "someone reads the FIFO" : "nobody reads the FIFO");
    std::filesystem::remove(data / kAuditFileName);
    ASSERT_EQ(::mkfifo((data / kAuditFileName).c_str(), 0600), 0);
    // The planter may hold the other end open, so that an open succeeds.
    const int held = reader ? ::open((data / kAuditFileName).c_str(), O_RDONLY | O_NONBLOCK) : -1;
    const auto start = std::chrono::steady_clock::now();
    // Before the fix the filing and the approval sat in open() (the
    // approval holding the session); the planter's side is opened after a
    // bound so that the test ends.
    std::atomic<bool> done = false;
    int rescue = -1;
    std::jthread unblock([&](std::stop_token stop) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!stop.stop_requested() && !done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!done) rescue = ::open((data / kAuditFileName).c_str(), O_RDONLY | O_NONBLOCK);
    });
    auto id = create_agent_request(ctx(), filer(), payload(s.string(), {}, std::string("GitHub")));
    ASSERT_TRUE(id);
    // The approval on its own thread, the lock on this one: both answer.
    auto approval =
        std::async(std::launch::async, [&] { return approve_agent_request(ctx(), *id, false, digest(*id)); });
    // A registration asked for and denied meanwhile answers too, and the
    // lock waits on neither.
    auto registration = std::async(std::launch::async, [&]() -> Result<void> {
      auto reg = request_agent_registration(ctx(), reader ? "fifo read" : "fifo unread");
      if (!reg) return std::unexpected(reg.error());
      return deny_agent_register(ctx(), *reg);
    });
    lock_vault();
    const auto registered = registration.get();
    EXPECT_TRUE(registered) << registered.error().message();
    auto r = approval.get();
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    unblock.request_stop();
    unblock.join();
    if (rescue >= 0) ::close(rescue);
    EXPECT_LT(took, std::chrono::seconds(15));
    if (r) {
      EXPECT_EQ(r->status, forms::AgentExecutionStatus::failed) << r->stderr_text;
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(std::filesystem::is_fifo(data / kAuditFileName));
    if (held >= 0) {
      char buf[64];
      EXPECT_LE(::read(held, buf, sizeof buf), 0) << "a line went into the FIFO";
      ::close(held);
    }
    unlock_entries({entry("GitHub", "hunter2-secret", "https://github.com")});
  }
  // The control: with the log a file again, the same approval runs.
  std::filesystem::remove(data / kAuditFileName);
  auto id = create_agent_request(ctx(), filer(), payload(s.string(), {}, std::string("GitHub")));
  ASSERT_TRUE(id);
  ASSERT_TRUE(approve_agent_request(ctx(), *id, false, digest(*id)));
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(AuditLogTest, ReadingKeepsTheLastRecordsAndSkipsWhatIsNotJson) {
  std::filesystem::create_directories(data);
  {
    std::ofstream f(data / kAuditFileName, std::ios::binary);
    for (int i = 1; i <= 120; ++i) f << "{\"n\":" << i << "}\r\n";
    f << "\n   \n{broken\n\"a string\"";  // a final line without a line feed counts
  }
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t size;
    std::string first, last;
  };
  const Case cases[] = {{std::nullopt, 50, "{\"n\":72}", "\"a string\""},
                        {0, 0, "", ""},
                        {1, 1, "\"a string\"", "\"a string\""},
                        {1000, 121, "{\"n\":1}", "\"a string\""}};
  for (const auto& c : cases) {
    const json::Value v = read_agent_audit_log(data, c.limit);
    ASSERT_EQ(v.as_array().size(), c.size);
    if (c.size == 0) continue;
    EXPECT_EQ(json::to_json_string(v.as_array().front()), c.first);
    EXPECT_EQ(json::to_json_string(v.as_array().back()), c.last);
  }
  std::ofstream(data / kAuditFileName, std::ios::binary) << "{\"n\":1}\n\xff\n";
  EXPECT_TRUE(read_agent_audit_log(data, std::nullopt).as_array().empty());
  std::filesystem::remove(data / kAuditFileName);
  EXPECT_TRUE(read_agent_audit_log(data, std::nullopt).as_array().empty());
}

TEST_F(AuditLogTest, EveryLineIsCappedAndStaysJson) {
  auto record = [](std::string_view key, json::Value v) {
    json::Object rec = audit_record("agent_request_created", 1800000000);
    rec.insert_or_assign(std::string(key), std::move(v));
    return json::Value(std::move(rec));
  };
  std::string accents;
  for (int i = 0; i < 50000; ++i) accents += "\xc3\xa9";
  json::Array many(5000, json::Value("arg"));
  json::Object keys;
  for (int i = 0; i < 5000; ++i) keys.insert_or_assign("K" + std::to_string(i), json::Value(std::string(300, 'v')));
  const json::Value records[] = {
      record("agent_name", json::Value(std::string(10 * 1024, 'n'))),
      record("agent_name", json::Value(accents)),
      record("command", json::Value(std::string(20000, '\x01'))),  // six bytes each once escaped
      record("args", json::Value(std::move(many))),
      record("extra_env", json::Value(std::move(keys))),
      record(std::string(20000, 'k'), json::Value(true)),
  };
  for (const auto& r : records) append_audit_log(data, r);
  // Through the request path: an agent's long command line.
  auto p = payload("/bin/echo", std::vector<std::string>(200, std::string(1000, 'a')));
  ASSERT_TRUE(create_agent_request(ctx(), filer("agent-1", false), std::move(p)));

  const std::string log = read_text(data / kAuditFileName);
  std::istringstream in(log);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) EXPECT_LT(line.size(), kAuditLineLimit) << line.substr(0, 80);
  EXPECT_EQ(lines, std::size(records) + 1);
  // Python reads every line back (valid UTF-8, cut on characters), with
  // what the line is about still there.
  auto out = pemberdax::testing::run_python({"-c",
                                             "import json,sys\n"
                                             "for line in open(sys.argv[1], encoding='utf-8'):\n"
                                             "  o = json.loads(line); print(o['action'], o['ts'])\n",
                                             (data / kAuditFileName).string()});
  ASSERT_TRUE(out);
  std::string want;
  for (std::size_t i = 0; i < lines; ++i) want += "agent_request_created 1800000000\n";
  EXPECT_EQ(*out, want);
  EXPECT_EQ(audit_line(record("agent_name", json::Value("short"))),
            "{\"action\":\"agent_request_created\",\"agent_name\":\"short\",\"ts\":1800000000}\n");
}

class RegistryTest : public AgentFixture {};

TEST_F(RegistryTest, TrustListRulesAndItsFile) {
  EXPECT_EQ(set_agent_trust(*env, *shared.trusted, "mcp-session", true).error().message(), kMcpCannotBeTrusted);
  EXPECT_FALSE(std::filesystem::exists(data / kAuditFileName));
  ASSERT_TRUE(set_agent_trust(*env, *shared.trusted, "mcp-session", false));
  for (const char* id : {"b", "a", "ab"}) ASSERT_TRUE(set_agent_trust(*env, *shared.trusted, id, true));
  EXPECT_EQ(read_text(data / kTrustFileName), "[\"a\",\"ab\",\"b\"]");
  EXPECT_TRUE(is_trusted_agent(*shared.trusted, "ab"));
  EXPECT_EQ(json::to_json_string(*list_trusted_agents(ctx())),
            "[{\"agent_id\":\"a\",\"agent_name\":\"a\"},{\"agent_id\":\"ab\",\"agent_name\":\"ab\"},"
            "{\"agent_id\":\"b\",\"agent_name\":\"b\"}]");
  EXPECT_EQ(audit_actions(), (std::vector<std::string>{"agent_trust_revoked", "agent_trust_enabled",
                                                       "agent_trust_enabled", "agent_trust_enabled"}));
  struct stat st {};
  ASSERT_EQ(::stat((data / kTrustFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A list holding the reserved id, or ids the registry does not hold
  // (revoked, or never approved), is rewritten without them at start-up.
  const std::string kept = register_agent("kept").agent_id;
  std::ofstream(data / kTrustFileName) << "[\"mcp-session\",\"x\",\"" << kept << "\"]";
  restart();
  EXPECT_EQ(read_text(data / kTrustFileName), "[\"" + kept + "\"]");
  EXPECT_TRUE(is_trusted_agent(*shared.trusted, kept));
}

TEST_F(RegistryTest, RegistryIsSortedByNameAndSurvivesARestart) {
  const auto beta = register_agent("beta");
  const auto alpha = register_agent("Alpha");
  ASSERT_TRUE(request_agent_registration(ctx(), "pending one"));
  auto list = forms::persisted_agents_from_str(read_text(data / kRegistryFileName));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].agent_name, "Alpha");
  EXPECT_EQ((*list)[1].agent_id, beta.agent_id);
  EXPECT_EQ((*list)[1].approved_at, 1'800'000'000u);
  struct stat st {};
  ASSERT_EQ(::stat((data / kRegistryFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  restart();
  EXPECT_EQ(*verify_agent_token(*shared.agents, alpha.token, alpha.agent_id), "Alpha");
  // A loaded agent is no registration: its key answers "expired".
  EXPECT_EQ(json::to_json_string(agent_registration_status(ctx(), alpha.agent_id)),
            "{\"agent_token\":null,\"status\":\"expired\"}");
  EXPECT_EQ(json::to_json_string(agent_registration_status(ctx(), alpha.register_id)),
            "{\"agent_token\":null,\"status\":\"expired\"}");
}

TEST_F(RegistryTest, UnreadableFilesAreMovedAsideAndReported) {
  std::filesystem::create_directories(data);
  std::ofstream(data / kRegistryFileName) << "[{\"agent_id\":\"a\"}]";
  std::ofstream(data / kTrustFileName) << "\xff\xfe";
  restart();
  EXPECT_TRUE(shared.agents->records.empty());
  EXPECT_EQ(read_text(data / "agents-registry.json.corrupt"), "[{\"agent_id\":\"a\"}]");
  EXPECT_TRUE(std::filesystem::exists(data / "trusted-agents.json.corrupt"));
  EXPECT_NE(diag.str().find("agents-registry.json could not be read"), std::string::npos) << diag.str();
  EXPECT_NE(diag.str().find("trusted-agents.json could not be read"), std::string::npos);
  // The next save writes a fresh file; the moved copy stays.
  register_agent("new");
  EXPECT_TRUE(std::filesystem::exists(data / "agents-registry.json.corrupt"));
}

TEST_F(RegistryTest, TokenCheckTable) {
  const auto a = register_agent("A");
  const auto b = register_agent("B");
  std::string upper = a.token;
  for (char& c : upper) c = ascii_upper(c);
  struct Case {
    std::string token, agent_id;
    std::optional<std::string> error;
  };
  const Case cases[] = {{a.token, a.agent_id, std::nullopt},
                        {a.token, b.agent_id, std::string(kAgentIdMismatch)},
                        {upper, a.agent_id, std::string(kInvalidAgentToken)},
                        {"", a.agent_id, std::string(kInvalidAgentToken)},
                        {a.token.substr(1), a.agent_id, std::string(kInvalidAgentToken)}};
  for (const auto& c : cases) {
    auto r = verify_agent_token(*shared.agents, c.token, c.agent_id);
    if (c.error)
      EXPECT_EQ(r.error().message(), *c.error);
    else
      EXPECT_EQ(*r, "A");
  }
}

TEST_F(RegistryTest, RevokeRemovesTheAgentItsTrustAndItsLocalIdentity) {
  const auto a = register_agent("A");  // the last approval owns agent-id
  const auto b = register_agent("B");
  ASSERT_TRUE(set_agent_trust(*env, *shared.trusted, b.agent_id, true));
  // agent-id with a line feed after it still names the agent.
  std::ofstream(data / kAgentIdFileName) << b.agent_id << "\n";
  ASSERT_TRUE(revoke_agent(ctx(), a.agent_id));
  EXPECT_TRUE(std::filesystem::exists(data / kAgentTokenFileName));
  const std::size_t before = audit_lines().size();
  ASSERT_TRUE(revoke_agent(ctx(), b.agent_id));
  EXPECT_FALSE(std::filesystem::exists(data / kAgentTokenFileName));
  EXPECT_FALSE(std::filesystem::exists(data / kAgentIdFileName));
  EXPECT_FALSE(is_trusted_agent(*shared.trusted, b.agent_id));
  auto actions = audit_actions();
  EXPECT_EQ(std::vector<std::string>(actions.begin() + static_cast<long>(before), actions.end()),
            (std::vector<std::string>{"agent_trust_revoked", "agent_revoked"}));
  EXPECT_EQ(revoke_agent(ctx(), b.agent_id).error().message(), std::string(kAgentNotFoundPrefix) + b.agent_id);
  EXPECT_EQ(audit_lines().size(), before + 2);
  EXPECT_EQ(read_text(data / kRegistryFileName), "[]");
  EXPECT_FALSE(read_local_agent_id(*env));
}

TEST_F(RegistryTest, ConcurrentSavesNeverBringARevokedAgentBack) {
  for (int round = 0; round < 10; ++round) {
    const auto victim = register_agent("victim");
    std::jthread saver([&] {
      for (int i = 0; i < 5; ++i) save_agent_registry(*env, *shared.agents);
    });
    ASSERT_TRUE(revoke_agent(ctx(), victim.agent_id));
    saver.join();
    restart();
    EXPECT_FALSE(verify_agent_token(*shared.agents, victim.token, victim.agent_id)) << "round " << round;
  }
}

class RegistrationTest : public AgentFixture {};

TEST_F(RegistrationTest, TheWindowAndWhatThePollerSees) {
  EXPECT_EQ(request_agent_registration(ctx(), " \t ").error().message(), kAgentNameRequired);
  auto rid = request_agent_registration(ctx(), "  Claude  ");
  ASSERT_TRUE(rid);
  EXPECT_EQ(rid->size(), 64u);
  EXPECT_EQ(rid->find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto events = app_events.events();
  ASSERT_EQ(events.size(), 1u);
  // The fingerprint is of the id the agent gets once approved.
  const std::string fingerprint = agent_fingerprint(shared.agents->records.at(*rid).agent_id);
  EXPECT_EQ(events[0].payload_json, "{\"agent_fingerprint\":\"" + fingerprint + "\",\"register_id\":\"" + *rid +
                                        "\",\"agent_name\":\"Claude\",\"created_at\":1800000000}");
  EXPECT_EQ(windows.shown(), std::vector<app::WindowLabel>{app::WindowLabel::main});
  EXPECT_EQ(json::to_json_string(agent_registration_status(ctx(), *rid)),
            "{\"agent_token\":null,\"status\":\"pending\"}");

  auto a = approve_agent_register(ctx(), *rid);
  ASSERT_TRUE(a);
  const std::string approved = "{\"agent_id\":\"" + a->agent_id + "\",\"agent_token\":\"" +
                               std::string(a->agent_token.view()) + "\",\"status\":\"approved\"}";
  mono.advance(seconds(120));
  EXPECT_EQ(json::to_json_string(agent_registration_status(ctx(), *rid)), approved);
  mono.advance(nanoseconds(1));
  EXPECT_EQ(json::to_json_string(agent_registration_status(ctx(), *rid)),
            "{\"agent_token\":null,\"status\":\"expired\"}");
  EXPECT_EQ(read_text(data / kAgentIdFileName), a->agent_id);
  EXPECT_EQ(read_text(data / kAgentTokenFileName), a->agent_token.view());
  EXPECT_EQ(app_events.events().back().payload_json,
            "{\"agent_id\":\"" + a->agent_id + "\",\"approved\":true,\"register_id\":\"" + *rid + "\"}");
}

TEST_F(RegistrationTest, NamesThePersonCannotReadAsShownAreRefused) {
  struct Case {
    std::string name;
    std::string_view error;  // empty: accepted
  };
  std::string e64;
  for (int i = 0; i < 64; ++i) e64 += "\xc3\xa9";  // 64 characters, 128 bytes
  const Case cases[] = {
      {std::string(64, 'a'), ""},
      {e64, ""},
      {"Agent <b>bold</b> & \"quoted\"", ""},  // markup is text, shown as text
      {std::string(65, 'a'), kAgentNameTooLong},
      {e64 + "x", kAgentNameTooLong},
      {std::string(10 * 1024, 'n'), kAgentNameTooLong},
      {"trusted\xe2\x80\xae"
       "exe.txt",
       kAgentNameUnshowable},  // U+202E, right-to-left override
      {"a\xe2\x81\xa6"
       "b\xe2\x81\xa9",
       kAgentNameUnshowable},  // U+2066 .. U+2069 isolates
      {"a\xe2\x80\x8f"
       "b",
       kAgentNameUnshowable},  // U+200F
      {"a\xd8\x9c"
       "b",
       kAgentNameUnshowable},  // U+061C
      {"two\nlines", kAgentNameUnshowable},
      {"two\rlines", kAgentNameUnshowable},
      {"a\xe2\x80\xa8"
       "b",
       kAgentNameUnshowable},  // U+2028
      {"tab\there", kAgentNameUnshowable},
      {"del\x7f", kAgentNameUnshowable},
      {"next\xc2\x85line", kAgentNameUnshowable},  // U+0085, a C1 control
  };
  for (const auto& c : cases) {
    auto rid = request_agent_registration(ctx(), c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(rid) << c.name << ": " << rid.error().message();
      ASSERT_TRUE(deny_agent_register(ctx(), *rid));
      continue;
    }
    ASSERT_FALSE(rid) << c.name;
    EXPECT_EQ(rid.error().message(), c.error) << c.name;
    EXPECT_EQ(rid.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(rid.error().status(), 400);
  }
  EXPECT_TRUE(shared.agents->records.empty());
}

// With "builder-bot" trusted, each of these was registered and could be
// approved (and trusted) in its place: the dialog showed "builder-bot".
TEST_F(RegistrationTest, LookAlikesOfAnAgentAreRefused) {
  const auto original = register_agent("builder-bot");
  ASSERT_TRUE(trust_registered_agent(ctx(), original.agent_id, true));
  struct Case {
    const char* what;
    std::string name;
    std::string_view error;  // empty: a name of its own, accepted
  };
  const Case cases[] = {
      {"the same name", "builder-bot", kAgentNameLooksTaken},
      {"zero-width space", "builder\u200b-bot", kAgentNameUnshowable},
      {"zero-width joiner", "builder\u200d-bot", kAgentNameUnshowable},
      {"word joiner", "builder\u2060-bot", kAgentNameUnshowable},
      {"byte order mark", "builder-\ufeffbot", kAgentNameUnshowable},
      {"soft hyphen", "builder\u00ad-bot", kAgentNameUnshowable},
      {"combining grapheme joiner", "builder\u034f-bot", kAgentNameUnshowable},
      {"Hangul filler", "builder-bot\u3164", kAgentNameUnshowable},
      {"tag character", "builder-bot\U000E0041", kAgentNameUnshowable},
      {"variation selector", "builder-bot\ufe0f", kAgentNameUnshowable},
      {"Cyrillic e", "build\u0435r-bot", kAgentNameLooksTaken},
      {"Cyrillic o", "builder-b\u043et", kAgentNameLooksTaken},
      {"Cyrillic i and upper case", "BU\u0406LDER-BOT", kAgentNameLooksTaken},
      {"upper case", "BUILDER-BOT", kAgentNameLooksTaken},
      {"capital I for l", "buiIder-bot", kAgentNameLooksTaken},
      {"digit one for l", "bui1der-bot", kAgentNameLooksTaken},
      {"hyphen for hyphen-minus", "builder\u2010bot", kAgentNameLooksTaken},
      {"Greek omicron", "builder-b\u03bft", kAgentNameLooksTaken},
      {"mathematical bold", "\U0001d41b\U0001d42e\U0001d422\U0001d425\U0001d41d\U0001d41e\U0001d42b-bot",
       kAgentNameLooksTaken},
      {"fullwidth", "\uff42\uff55\uff49\uff4c\uff44\uff45\uff52\uff0d\uff42\uff4f\uff54", kAgentNameLooksTaken},
      {"fullwidth with capital I", "\uff42\uff55\uff49\uff29\uff44\uff45\uff52\uff0d\uff42\uff4f\uff54",
       kAgentNameLooksTaken},
      {"another name", "builder-bot-2", ""},
  };
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    auto rid = request_agent_registration(ctx(), c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(rid) << c.what << ": " << rid.error().message();
      ++accepted;
      continue;
    }
    ASSERT_FALSE(rid) << c.what;
    EXPECT_EQ(rid.error().message(), c.error) << c.what;
    EXPECT_EQ(rid.error().status(), c.error == kAgentNameLooksTaken ? 409 : 400) << c.what;
  }
  EXPECT_EQ(accepted, 1u);
  // Nothing of a refused one is kept, shown or audited.
  EXPECT_EQ(shared.agents->records.size(), 2u);
  const auto actions = audit_actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "agent_register_requested"), 2);
  std::size_t dialogs = 0;
  for (const auto& e : app_events.events()) dialogs += e.name == "agent-register-request";
  EXPECT_EQ(dialogs, 2u);
  // The comparison itself, as ICU's tables give it, both ways round:
  // invisible characters and look-alike letters go, distinct names stay
  // distinct.
  for (const auto& c : cases) {
    EXPECT_EQ(names_look_alike(c.name, "builder-bot"), !c.error.empty()) << c.what;
    EXPECT_EQ(names_look_alike("builder-bot", c.name), !c.error.empty()) << c.what;
  }
  EXPECT_FALSE(names_look_alike("builder-bot", "builder-bat"));
  EXPECT_FALSE(names_look_alike("deploy-bot", "builder-bot"));
}

// The look-alike registered first: the real name is then the one refused.
TEST_F(RegistrationTest, ALookAlikeRegisteredFirstKeepsTheRealNameOut) {
  register_agent("buiIder-bot");
  for (const std::string name : {"builder-bot", "BUILDER-BOT", "\uff42\uff55\uff49\uff4c\uff44\uff45\uff52-bot"}) {
    const auto rid = request_agent_registration(ctx(), name);
    ASSERT_FALSE(rid) << name;
    EXPECT_EQ(rid.error().message(), kAgentNameLooksTaken) << name;
  }
}

// Names from an older registry file meet the same rules as new ones: an
// agent whose stored name fails them is taken out (its token no longer
// works), and the earliest approved keeps a name the later ones look like.
TEST_F(RegistrationTest, StoredNamesAreCheckedOnLoad) {
  std::filesystem::create_directories(data);
  struct Stored {
    std::string id, name;
    std::uint64_t approved_at;
  };
  const Stored stored[] = {
      {"id-late", "build\u0435r-bot", 200},  // Cyrillic e, approved after the original
      {"id-capital", "buiIder-bot", 300},    // a capital I for the l
      {"id-good", "builder-bot", 100},
      {"id-bidi", "trusted\u202eexe.txt", 100},
      {"id-newline", "two\nlines", 100},
      {"id-control", "bell\x07", 100},
      {"id-long", std::string(10'000, 'n'), 100},
      {"id-empty", "", 100},
      {"id-padded", " padded ", 100},
      {"id-invisible", "zero\u200bwidth", 100},
  };
  std::vector<forms::PersistedAgentRecord> list;
  for (const auto& s : stored) list.push_back({s.id, s.name, SecretString("token-" + s.id), s.approved_at});
  std::string text;
  json::Codec<std::vector<forms::PersistedAgentRecord>>::write(text, list);
  std::ofstream(data / kRegistryFileName) << text;
  std::ofstream(data / kTrustFileName) << "[\"id-bidi\",\"id-good\",\"id-late\"]";
  restart();
  ASSERT_EQ(shared.agents->records.size(), 1u);
  EXPECT_EQ(*verify_agent_token(*shared.agents, "token-id-good", "id-good"), "builder-bot");
  EXPECT_FALSE(verify_agent_token(*shared.agents, "token-id-late", "id-late"));
  EXPECT_FALSE(verify_agent_token(*shared.agents, "token-id-bidi", "id-bidi"));
  // The files say so too, and the person can read why.
  auto kept = forms::persisted_agents_from_str(read_text(data / kRegistryFileName));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].agent_id, "id-good");
  EXPECT_EQ((*kept)[0].approved_at, 100u);  // the approval's date, not the save's
  EXPECT_EQ(read_text(data / kTrustFileName), "[\"id-good\"]");
  EXPECT_NE(diag.str().find("agent id-late removed from the registry: " + std::string(kAgentNameLooksTaken)),
            std::string::npos)
      << diag.str();
  const auto actions = audit_actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "agent_refused_on_load"), 9);
}

TEST_F(RegistrationTest, OneWaitingDialogPerNameAndAFewInAll) {
  std::vector<std::string> waiting;
  for (std::size_t i = 0; i < kMaxPendingRegistrations; ++i)
    waiting.push_back(*request_agent_registration(ctx(), "agent " + std::to_string(i)));
  const auto same = request_agent_registration(ctx(), "agent 0");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), kRegistrationAlreadyWaiting);
  EXPECT_EQ(same.error().status(), 409);
  const auto full = request_agent_registration(ctx(), "one more");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), kTooManyRegistrations);
  EXPECT_EQ(full.error().status(), 429);
  EXPECT_EQ(app_events.events().size(), kMaxPendingRegistrations);

  // A decision makes room; an approved agent's name is taken.
  ASSERT_TRUE(approve_agent_register(ctx(), waiting[0]));
  EXPECT_EQ(request_agent_registration(ctx(), "agent 0").error().message(), kAgentNameLooksTaken);
  ASSERT_TRUE(request_agent_registration(ctx(), "agent 5"));
  // Past their window the waiting ones go: nothing can approve them.
  mono.advance(kRegistrationWindow + seconds(1));
  for (std::size_t i = 0; i < kMaxPendingRegistrations; ++i)
    ASSERT_TRUE(request_agent_registration(ctx(), "later " + std::to_string(i)));
  std::size_t pending = 0;
  for (const auto& [key, r] : shared.agents->records) pending += !r.approved;
  EXPECT_EQ(pending, kMaxPendingRegistrations);
  EXPECT_EQ(shared.agents->records.size(), kMaxPendingRegistrations + 1);  // and the approved agent
}

TEST_F(RegistrationTest, ApprovalNeedsALiveRegistrationAndDenialTakesOnlyPendingOnes) {
  EXPECT_EQ(approve_agent_register(ctx(), "never-asked").error().message(), kRegistrationNotFound);
  EXPECT_TRUE(shared.agents->records.empty());

  auto late = request_agent_registration(ctx(), "late");
  mono.advance(seconds(121));
  EXPECT_EQ(approve_agent_register(ctx(), *late).error().message(), kRegistrationExpired);

  const auto kept = register_agent("kept");
  ASSERT_TRUE(deny_agent_register(ctx(), kept.register_id));
  EXPECT_TRUE(verify_agent_token(*shared.agents, kept.token, kept.agent_id));

  auto pending = request_agent_registration(ctx(), "pending");
  ASSERT_TRUE(deny_agent_register(ctx(), *pending));
  EXPECT_FALSE(shared.agents->records.contains(*pending));
  EXPECT_EQ(app_events.events().back().payload_json, "{\"approved\":false,\"register_id\":\"" + *pending + "\"}");
  EXPECT_EQ(audit_actions().back(), "agent_register_denied");

  // Approving twice within the window replaces the credentials.
  auto again = request_agent_registration(ctx(), "twice");
  auto first = approve_agent_register(ctx(), *again);
  auto second = approve_agent_register(ctx(), *again);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(verify_agent_token(*shared.agents, first->agent_token.view(), first->agent_id));
  EXPECT_TRUE(verify_agent_token(*shared.agents, second->agent_token.view(), second->agent_id));
}

}  // namespace
}  // namespace pemberdax::agents::testing

#include "pemberdax/agents/commands.hpp"

namespace pemberdax::agents::testing {
namespace {

// The exact bytes of the registration's events, replies and audit lines,
// ids replaced by their role.
class RegistrationBytesTest : public AgentFixture {};

TEST_F(RegistrationBytesTest, EventsRepliesAndAuditLinesKeepTheirBytes) {
  auto rid = request_agent_registration(ctx(), "  Agent \"One\"  ");
  ASSERT_TRUE(rid);
  std::vector<std::string> out;
  out.push_back(json::to_json_string(agent_registration_status(ctx(), *rid)));
  auto a = approve_agent_register(ctx(), *rid);
  ASSERT_TRUE(a);
  out.push_back(json::to_json_string(agent_registration_status(ctx(), *rid)));
  out.push_back(registration_approval_json(*a));
  auto denied = request_agent_registration(ctx(), "Other");
  ASSERT_TRUE(denied);
  ASSERT_TRUE(deny_agent_register(ctx(), *denied));
  ASSERT_TRUE(set_agent_trust(*env, *shared.trusted, a->agent_id, true));
  out.push_back(*list_agents_cmd(ctx()));
  out.push_back(*list_trusted_agents_cmd(ctx()));
  ASSERT_TRUE(revoke_agent(ctx(), a->agent_id));
  for (const auto& e : app_events.events()) out.push_back(e.name + " " + e.payload_json);
  std::istringstream in(read_text(data / kAuditFileName));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  const std::string token(a->agent_token.view());
  const std::regex fingerprint(R"(\"agent_fingerprint\":\"[0-9a-f]{4}(-[0-9a-f]{4}){3}\",)");
  for (auto& line : out) line = std::regex_replace(line, fingerprint, "<fingerprint>");
  for (auto& line : out)
    for (const auto& [from, to] : {std::pair{*rid, "<register>"}, std::pair{*denied, "<denied>"},
                                   std::pair{a->agent_id, "<agent>"}, std::pair{token, "<token>"}})
      for (std::size_t at; (at = line.find(from)) != std::string::npos;) line.replace(at, from.size(), to);
  const std::vector<std::string> golden{
      "{\"agent_token\":null,\"status\":\"pending\"}",
      "{\"agent_id\":\"<agent>\",\"agent_token\":\"<token>\",\"status\":\"approved\"}",
      "{\"agent_id\":\"<agent>\",\"agent_token\":\"<token>\"}",
      "[{\"agent_id\":\"<agent>\",\"agent_name\":\"Agent \\\"One\\\"\",\"created_at\":1800000000}]",
      "[{\"agent_id\":\"<agent>\",\"agent_name\":\"Agent \\\"One\\\"\"}]",
      "agent-register-request {<fingerprint>\"register_id\":\"<register>\",\"agent_name\":\"Agent "
      "\\\"One\\\"\",\"created_at\":1800000000}",
      "agent-register-resolved {\"agent_id\":\"<agent>\",\"approved\":true,\"register_id\":\"<register>\"}",
      "agent-register-request "
      "{<fingerprint>\"register_id\":\"<denied>\",\"agent_name\":\"Other\",\"created_at\":1800000000}",
      "agent-register-resolved {\"approved\":false,\"register_id\":\"<denied>\"}",
      "{\"action\":\"agent_register_requested\",\"agent_name\":\"Agent "
      "\\\"One\\\"\",\"register_id\":\"<register>\",\"ts\":1800000000}",
      "{\"action\":\"agent_register_approved\",\"agent_id\":\"<agent>\",\"agent_name\":\"Agent "
      "\\\"One\\\"\",\"register_id\":\"<register>\",\"ts\":1800000000}",
      "{\"action\":\"agent_register_requested\",\"agent_name\":\"Other\",\"register_id\":\"<denied>\",\"ts\":"
      "1800000000}",
      "{\"action\":\"agent_register_denied\",\"register_id\":\"<denied>\",\"ts\":1800000000}",
      "{\"action\":\"agent_trust_enabled\",\"agent_id\":\"<agent>\",\"ts\":1800000000}",
      "{\"action\":\"agent_trust_revoked\",\"agent_id\":\"<agent>\",\"ts\":1800000000}",
      "{\"action\":\"agent_revoked\",\"agent_id\":\"<agent>\",\"ts\":1800000000}"};
  EXPECT_EQ(out, golden);
}

}  // namespace
}  // namespace pemberdax::agents::testing
