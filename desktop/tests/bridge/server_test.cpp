/*
 * Runs a bridge server on a loopback port and checks what its HTTP clients receive, plus a few of
 * its parts called directly. The fixture supplies the server, the session that holds the vault, a
 * hand-moved clock and event recorders; tests change the vault through the session or a request,
 * then compare status, body and recorded events. Requests go through curl with no token, the
 * extension's token or an agent's token, or as raw bytes where curl would tidy them up. Tests that
 * need other limits or dependencies stop the running server first and start another in its place.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <regex>
#include <thread>

#include "answers.hpp"  // internal: the refusal text
#include "bridge_fixture.hpp"
#include "pemberdax/bridge/inputs.hpp"
#include "pemberdax/crypto/totp.hpp"
#include "pemberdax/session/unlock.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/testing/random.hpp"

namespace pemberdax::bridge::testing {
namespace {

using session::testing::kPassword;
using session::testing::kSecretKey;
using session::testing::login;

// Gives these tests a suite name of their own; state and helpers come from the fixture. A test
// here begins with a locked vault until it calls unlock_with or one of the session commands.
class BridgeServerTest : public BridgeFixture {};

// Both outcomes of binding are checked by text, because the diagnostics stream gets the same
// message that start returns, plus a newline.
TEST_F(BridgeServerTest, EphemeralPortIsUsedAndPrintedAndAPortInUseFailsToBind) {
  EXPECT_NE(port, 0);
  EXPECT_EQ(diagnostics.str(), "bridge: listening on 127.0.0.1:" + std::to_string(port) + "\n");
  std::ostringstream second_diag;
  BridgeServerOptions o;
  // Asking for the port the fixture's server already holds makes the bind fail for certain, with
  // no need to guess at a busy port.
  o.port = port;
  o.token = SecretString("x");
  o.diagnostics = &second_diag;
  // The options are moved in, so the test keeps its own stream, second_diag, to read what the
  // failed start wrote.
  auto second = BridgeServer::start(deps(), std::move(o));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "bridge: failed to bind 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  EXPECT_EQ(second_diag.str(), second.error().message() + "\n");
  // The first one still serves.
  EXPECT_EQ(curl("GET", "/status").status, 200);
}

// Compares by index, so adding, removing or moving a route means editing this table at the same
// position.
TEST(BridgeRoutes, TwentyRowsInRegistrationOrder) {
  const char* expected[][2] = {{"GET", "/status"},
                               {"GET", "/entries"},
                               {"POST", "/save"},
                               {"POST", "/unlock"},
                               {"POST", "/generate-password"},
                               {"POST", "/lock"},
                               {"POST", "/pairing/start"},
                               {"GET", "/pairing/status/:pairing_id"},
                               {"POST", "/extension/register"},
                               {"POST", "/extension/focus"},
                               {"POST", "/agent/register"},
                               {"GET", "/agent/register/:id/status"},
                               {"POST", "/agent/request"},
                               {"GET", "/agent/request/:id/status"},
                               {"GET", "/agent/list"},
                               {"POST", "/agent/revoke/:agent_id"},
                               {"POST", "/mcp/request"},
                               {"GET", "/mcp/request/:id/status"},
                               {"GET", "/mcp/entries"},
                               {"POST", "/mcp/generate-password"}};
  const auto routes = bridge_routes();
  // This has to stop the test on a mismatch: the loop below uses the index of routes to read
  // expected, and a longer route list would run past its end.
  ASSERT_EQ(routes.size(), std::size(expected));
  for (std::size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].method, expected[i][0]) << i;
    EXPECT_EQ(routes[i].pattern, expected[i][1]) << i;
  }
}

// One request and the exact answer it must get. An empty body also means that the content type is
// left unchecked.
struct WireCase {
  const char* method;
  const char* target;
  // True sends the extension's token through with_token; false sends no Authorization header at
  // all.
  bool token;
  int status;
  const char* body;
};

// What a client sees at the door, for every kind of refusal and the bare
// default answers.
TEST_F(BridgeServerTest, RefusalsAndDefaultAnswersOnTheWire) {
  // Pairs of rows show the order of the checks. GET /save without a token gives 401 and with one
  // gives 405, so the token is looked at before the method; GET /nowhere goes from 401 to 404 the
  // same way. POST /status gives 405 with no token, since that path is open. Paths under
  // /pairing/status/ are open too, and dots in them, plain or percent-encoded, are not resolved:
  // the entries route is not reached and the answer is 404.
  const WireCase cases[] = {
      {"POST", "/status", false, 405, ""},
      {"GET", "/save", false, 401, "missing bearer token"},
      {"GET", "/save", true, 405, ""},
      {"GET", "/nowhere", false, 401, "missing bearer token"},
      {"GET", "/nowhere", true, 404, ""},
      {"GET", "/status/", false, 401, "missing bearer token"},
      {"GET", "/status/", true, 404, ""},
      {"GET", "/pairing/status/abc/extra", false, 404, ""},
      {"GET", "/pairing/status/", false, 404, ""},
      {"GET", "/pairing/status/../../entries", false, 404, ""},
      {"GET", "/pairing/status/%2e%2e/%2e%2e/entries", false, 404, ""},
      {"GET", "/entries/../status", true, 404, ""},
      {"GET", "//status", true, 404, ""},
      {"GET", "/agent/list", true, 404, ""},
      {"POST", "/agent/register", false, 404, ""},
      {"GET", "/pairing/status/%FF", false, 400, "Invalid URL: Invalid UTF-8 in `pairing_id`"},
      {"GET", "/entries?origin=a&origin=b", true, 400, "Failed to deserialize query string: duplicate field `origin`"},
      {"GET", "/pairing/status/x?secret=a&secret=b", false, 400,
       "Failed to deserialize query string: duplicate field `secret`"},
      {"DELETE", "/lock", true, 405, ""},
      {"OPTIONS", "/entries", false, 401, "missing bearer token"},
  };
  for (const auto& c : cases) {
    // Both helpers return the same kind of answer, so one set of checks serves the two sorts of
    // caller.
    const auto a = c.token ? with_token(c.method, c.target) : curl(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
    // Refusals that carry a message are plain text, unlike the JSON errors the routes themselves
    // produce.
    if (*c.body != '\0') {
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << c.target;
    }
  }
  // The Host check comes before everything else.
  for (const auto& target : {"/status", "/nowhere", "/pairing/start"}) {
    // The three targets would otherwise give 200, 401 and 405; getting 403 for each shows that
    // neither the token, the path nor the method was considered first.
    const auto a = curl("GET", target, {"-H", "Host: evil.test:" + std::to_string(port)});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "invalid host");
  }
  EXPECT_EQ(curl("GET", "/status", {"-H", "Host: localhost:" + std::to_string(port)}).status, 200);
  EXPECT_EQ(curl("GET", "/status", {"-H", "Host: [::1]"}).status, 200);
  // A loopback name is not enough when a port is given: it has to be the server's own, so the next
  // number up is refused. The line before shows that leaving the port out is accepted.
  EXPECT_EQ(curl("GET", "/status", {"-H", "Host: localhost:" + std::to_string(port + 1)}).body, "invalid host");
}

// Follows one vault through locked, open and locked again. The email is null before the first
// unlock but stays known after a lock, so the two locked answers differ.
TEST_F(BridgeServerTest, StatusAndLockAndTheLockedEvent) {
  const auto locked = curl("GET", "/status");
  EXPECT_EQ(locked.body, R"({"unlocked":false,"email":null})");
  EXPECT_EQ(locked.content_type, "application/json");
  unlock_with(storage::new_empty_vault());
  EXPECT_EQ(curl("GET", "/status").body, R"({"unlocked":true,"email":"alice@example.com"})");
  // Drops what unlocking may have recorded, so that the count of one below belongs to the lock
  // alone.
  events.clear();
  EXPECT_EQ(with_token("POST", "/lock").body, R"({"ok":true})");
  EXPECT_EQ(curl("GET", "/status").body, R"({"unlocked":false,"email":"alice@example.com"})");
  const auto evs = events.events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].name, "vault-locked");
  // Locking a locked vault still answers and tells the windows again.
  EXPECT_EQ(with_token("POST", "/lock").body, R"({"ok":true})");
  // The body is valid JSON with the right content type, so the refusal comes from the vault's
  // state and not from parsing.
  EXPECT_EQ(with_token("POST", "/save", json_body(R"({"name":"x"})")).body, R"({"error":"vault is locked"})");
}

// The internal account name of a local vault must not leak out as an email: the answer is null
// when the vault has just been made, when it is locked and when it is opened again.
TEST_F(BridgeServerTest, ALocalVaultNamesNoAccountMadeOpenedOrLocked) {
  // Made here: open at once, under the name a vault of this computer alone gets.
  ASSERT_TRUE(session::initialize_vault_cmd(*session, vault_path, kPassword, kSecretKey));
  EXPECT_EQ(curl("GET", "/status").body, R"({"unlocked":true,"email":null})");
  EXPECT_EQ(with_token("POST", "/lock").body, R"({"ok":true})");
  EXPECT_EQ(curl("GET", "/status").body, R"({"unlocked":false,"email":null})");
  // Opened again as the page opens it: the same answer for the same state.
  ASSERT_TRUE(session::unlock_vault_cmd(*session, vault_path, session::kLocalAccountName, kPassword, kSecretKey));
  EXPECT_EQ(curl("GET", "/status").body, R"({"unlocked":true,"email":null})");
  EXPECT_EQ(with_token("POST", "/lock").body, R"({"ok":true})");
  EXPECT_EQ(curl("GET", "/status").body, R"({"unlocked":false,"email":null})");
}

// Holds one vault whose seven entries each stand for a different filter case. The order matters,
// since the expected lists follow it: Example, Example mail, Other, Deleted, Card, No url, Blank.
class EntriesTest : public BridgeFixture {
 public:
  // Overriding SetUp hides the base version, so it must be called explicitly, and first, because
  // unlock_with works on the session it prepares.
  void SetUp() override {
    BridgeFixture::SetUp();
    model::Vault v = storage::new_empty_vault();
    auto with_totp = login("Example", "pw-1", "https://www.example.com/login");
    // A readable secret, so this entry's totp_code is a real code in the extension's answer.
    with_totp.totp_secret = "JBFHX9CSUMMI2IFV";
    v.entries.push_back(with_totp);
    auto bad_totp = login("Example mail", "pw-2", "https://mail.example.com");
    // An unreadable secret must cost the entry its code only: the answer gives null there and
    // still lists the entry with its password.
    bad_totp.totp_secret = "not base32!";
    v.entries.push_back(bad_totp);
    v.entries.push_back(login("Other", "pw-3", "https://other.org"));
    auto deleted = login("Deleted", "pw-4", "https://example.com");
    // The time itself is unimportant; having one set is what keeps the entry out of the listings
    // below, although its site matches.
    deleted.deleted_at = from_unix_seconds(1);
    v.entries.push_back(deleted);
    auto card = login("Card", "1234", "https://example.com");
    // The site matches but the category is not Login, so the extension's views skip it, while the
    // MCP listing includes it.
    card.category = "Card";
    v.entries.push_back(card);
    v.entries.push_back(login("No url", "pw-5"));
    // Three spaces count as a password for the extension's views but not for the MCP listing,
    // which leaves this entry out.
    v.entries.push_back(login("Blank", "   ", "https://example.com"));
    unlock_with(std::move(v));
  }
};

TEST_F(EntriesTest, ExtensionGetsPasswordsAndCodesOnlyForTheNamedSite) {
  const auto a = with_token("GET", "/entries?origin=https%3A%2F%2Fexample.com");
  ASSERT_EQ(a.status, 200) << a.body;
  // The code depends on the time, so the expected one is worked out for the same fixed second the
  // route has to use; reading the real clock here would make the comparison change from run to
  // run.
  const std::string code = crypto::generate_totp_code("JBFHX9CSUMMI2IFV", 1'800'000'000)->code;
  const std::string want =
      R"([{"id":"ID1","name":"Example","password":"pw-1","totp_code":")" + code +
      R"(","url":"https://www.example.com/login","username":"user"},)"
      R"({"id":"ID2","name":"Example mail","password":"pw-2","totp_code":null,"url":"https://mail.example.com","username":"user"},)"
      R"({"id":"ID7","name":"Blank","password":"   ","totp_code":null,"url":"https://example.com","username":"user"}])";
  // Entry ids are random UUIDs: compare with them masked.
  const std::string masked = std::regex_replace(a.body, std::regex(R"("id":"[0-9a-f-]{36}")"), R"("id":"ID")");
  // The digits in ID1, ID2 and ID7 are the entries' places in the vault, there for the reader.
  // They are cut to ID so that the text can equal the masked answer.
  std::string want_masked = std::regex_replace(want, std::regex(R"("id":"ID\d")"), R"("id":"ID")");
  EXPECT_EQ(masked, want_masked);
  // Without an origin nobody gets every password at once.
  EXPECT_EQ(with_token("GET", "/entries").body, "[]");
  // Origins that are not bare https or loopback http match nothing.
  for (auto q : {"origin=", "origin=https%3A%2F%2Fexample.com%2Flogin", "origin=http%3A%2F%2Fexample.com",
                 "origin=https%3A%2F%2Fexample.com%2F%3F"})
    EXPECT_EQ(with_token("GET", std::string("/entries?") + q).body, "[]") << q;
}

// Compares three views of the same vault: the extension's metadata, the agent's view and the MCP
// listing. They differ in which entries they hold and in whether the user name is filled in.
TEST_F(EntriesTest, MetadataViewsAndWhoGetsThem) {
  // %31 is the percent-encoded digit 1, so the value must be decoded before it is compared with 1.
  const auto meta = with_token("GET", "/entries?metadata=%31");
  ASSERT_EQ(meta.status, 200);
  const std::string masked = std::regex_replace(meta.body, std::regex(R"("id":"[0-9a-f-]{36}")"), R"("id":"ID")");
  EXPECT_EQ(
      masked,
      R"([{"category":"Login","id":"ID","name":"Example","url":"https://www.example.com/login","username":"user"},)"
      R"({"category":"Login","id":"ID","name":"Example mail","url":"https://mail.example.com","username":"user"},)"
      R"({"category":"Login","id":"ID","name":"Other","url":"https://other.org","username":"user"},)"
      R"({"category":"Login","id":"ID","name":"No url","url":null,"username":"user"},)"
      R"({"category":"Login","id":"ID","name":"Blank","url":"https://example.com","username":"user"}])");
  // Near misses are refused instead of being read as "no metadata wanted", which would answer with
  // the password view. A bare key and a key with an empty value count as wrong values too.
  for (auto q : {"metadata=0", "metadata=true", "metadata=", "metadata"}) {
    const auto a = with_token("GET", std::string("/entries?") + q);
    EXPECT_EQ(a.status, 400) << q;
    EXPECT_EQ(a.body, R"({"error":"metadata must be exactly 1"})") << q;
  }
  // An agent always gets descriptive fields, whatever it asks for.
  const auto agent = as_agent("GET", "/entries?metadata=0&origin=https%3A%2F%2Fexample.com");
  EXPECT_EQ(agent.status, 200);
  EXPECT_EQ(agent.body.find("password"), std::string::npos);
  EXPECT_NE(agent.body.find("\"category\":\"Login\""), std::string::npos);
  // The MCP listing: anything with a visible password, never the user name.
  const auto mcp = with_token("GET", "/mcp/entries");
  // Five entries again, but not the same five: Card comes in and Blank drops out, in vault order.
  EXPECT_EQ(std::regex_replace(mcp.body, std::regex(R"("id":"[0-9a-f-]{36}")"), R"("id":"ID")"),
            R"([{"category":"Login","id":"ID","name":"Example","url":"https://www.example.com/login","username":null},)"
            R"({"category":"Login","id":"ID","name":"Example mail","url":"https://mail.example.com","username":null},)"
            R"({"category":"Login","id":"ID","name":"Other","url":"https://other.org","username":null},)"
            R"({"category":"Card","id":"ID","name":"Card","url":"https://example.com","username":null},)"
            R"({"category":"Login","id":"ID","name":"No url","url":null,"username":null}])");
  // An agent token sees that same view on both routes: no user name
  // without an approved request.
  for (auto q : {"", "?origin=https%3A%2F%2Fexample.com", "?metadata=1"}) {
    // Comparing the two routes with each other, not with fixed text, catches a change made to one
    // and forgotten in the other.
    const auto on_entries = as_agent("GET", std::string("/entries") + q);
    EXPECT_EQ(on_entries.body, as_agent("GET", std::string("/mcp/entries") + q).body) << q;
    EXPECT_EQ(on_entries.body.find("\"username\":\"user\""), std::string::npos) << q;
  }
  // Guards the checks above: if no view held user names, their absence from the agent's answers
  // would prove nothing.
  EXPECT_NE(meta.body.find("\"username\":\"user\""), std::string::npos);  // the extension's view has them
}

// 1,000 connections that asked for the listing with an agent token and
// never read it held their answers' bytes (2 MB each) until they went.
class AnswerMemoryTest : public BridgeFixture {
 public:
  // A connection whose client takes almost nothing of what it is sent.
  int never_reading_request(const std::string& target) {
    // The caller owns the returned socket and has to close it; while it stays open and unread, the
    // server keeps holding the answer.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The size is set before connect because the receive window is negotiated when the connection
    // is made. A small window leaves the bulk of the answer on the server's side.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // No Connection: close is sent, so an end of the connection is the server's decision and not
    // something the client asked for.
    const std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nAuthorization: Bearer " + kAgentToken + "\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the other side into a failed check; otherwise
    // SIGPIPE would end the whole test program.
    EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    return fd;
  }
  // Whether the server closes the connection (its answer read and
  // dropped), waiting at most `limit`.
  static bool closed_by_server(int fd, std::chrono::seconds limit) {
    // A fixed deadline, not a timeout per read: a server that keeps trickling bytes cannot stretch
    // the wait beyond limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      // Rounds up, since 0.4 ms left would otherwise become 0 and end the wait early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // No time left, a poll that times out and a poll that fails all count as "not closed".
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero is an orderly end and a negative value an error such as a reset; both mean the
      // connection is over. Positive counts are answer bytes, thrown away so that the end behind
      // them can be reached.
      if (n <= 0) return true;
    }
  }
  // The answers made for `path` so far, waiting (bounded) for `count`.
  std::vector<Seen> answers_for(const std::string& path, std::size_t count) {
    // The 60 seconds only bound a failing run. On timeout the list is shorter than asked for, so
    // callers check its size.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::vector<Seen> out;
      for (auto& s : seen())
        if (s.path == path) out.push_back(s);
      // With a count of 0 this returns on the first pass, which gives a snapshot without waiting.
      if (out.size() >= count || std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

// The heap is trimmed once a burst of held answers has drained, never for a
// steady flow of answers that are counted but go one after another (each
// trim walks every thread's heap under its lock).
TEST(AnswerBudgetTrim, AfterABurstNotAfterASteadyFlow) {
  // The most held at once below is 9 MiB, well under both figures, so no reservation is refused
  // and the test is about trimming alone.
  AnswerBudget budget(32u << 20, 64u << 20);
  const auto flow = [&] {
    // The hold that reserve returns is a temporary and is gone when the statement ends, so no more
    // than 20 KiB is held at a time, although 1000 rounds add up to 20,480,000 bytes.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(budget.reserve(20 * 1024));  // 20 MB in all, one at a time
  };
  flow();
  EXPECT_EQ(budget.trims(), 0u);
  {
    std::vector<AnswerBudget::Hold> burst;
    // Moving each hold into the vector keeps it alive: nine of 1 MiB each add up to 9 MiB held
    // together until the block ends.
    for (int i = 0; i < 9; ++i) burst.push_back(std::move(*budget.reserve(1u << 20)));
    EXPECT_EQ(budget.trims(), 0u);  // not while any is held
  }
  // Nine holds were released as the vector went out of scope, yet they count as one trim.
  EXPECT_EQ(budget.trims(), 1u);
  flow();
  // The count stays at 1, so a past burst does not make a later steady flow trim again.
  EXPECT_EQ(budget.trims(), 1u);
}

// Uses clients that do not read to keep answers in memory, then checks three things in turn: the
// total limit, the return of room when clients leave, and the limit for a single answer.
TEST_F(AnswerMemoryTest, AnswersNobodyReadsAreBoundedAndTheRestRefused) {
  model::Vault v = storage::new_empty_vault();
  // The padding alone gives 3000 times 200, or 600,000 bytes of names, which is where the lower
  // bound below comes from.
  for (int i = 0; i < 3000; ++i)
    v.entries.push_back(login("entry " + std::to_string(i) + std::string(200, 'n'), "pw", "https://site.test/"));
  unlock_with(std::move(v));
  // Measured with a client that reads everything, so the limits below can be set relative to the
  // real size of the listing.
  const std::size_t answer = with_token("GET", "/mcp/entries").body.size();
  ASSERT_GT(answer, 600'000u);  // far beyond what the kernel's buffers below take
  server->stop();
  BridgeServerOptions o;
  // With an answer of 1,000,000 bytes the limit is 2,500,000: two take 2,000,000 and a third would
  // need 3,000,000, so it is refused.
  o.max_answer_bytes_in_all = answer * 5 / 2;  // room for two held at once
  // Keeps the kernel from swallowing an answer on the sending side, which would let the server
  // finish and release its room.
  o.send_buffer_bytes = 4096;
  o.write_timeout = std::chrono::seconds(120);  // held until their clients go
  o.idle_timeout = std::chrono::seconds(120);   // only the server's own choice ends one
  start_server(o);

  // The measuring request above used the same path, so answers already recorded are counted first
  // and left out later.
  const std::size_t before = answers_for("/mcp/entries", 0).size();
  std::vector<int> held;
  for (std::size_t i = 0; i < 6; ++i) {
    held.push_back(never_reading_request("/mcp/entries"));
    // Waiting for each answer before opening the next connection fixes the order. Without it the
    // six could overlap, and the two that get room need not be the first two.
    ASSERT_EQ(answers_for("/mcp/entries", before + i + 1).size(), before + i + 1);
  }
  auto made = answers_for("/mcp/entries", before + 6);
  // Drops the earlier answers, so that index 0 is the first of the six unread requests.
  made.erase(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(before));
  std::vector<int> statuses;
  for (const auto& s : made) statuses.push_back(s.status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503, 503, 503, 503}));
  EXPECT_EQ(made.back().body, "{\"error\":\"" + std::string(kAnswersBusy) + "\"}");
  // A refused caller gives its place back at once.
  for (std::size_t i = 2; i < held.size(); ++i) EXPECT_TRUE(closed_by_server(held[i], std::chrono::seconds(30))) << i;
  // The same listing on the other route waits its turn too; small answers
  // are never held back.
  EXPECT_EQ(as_agent("GET", "/entries").status, 503);
  // The total is still taken up by the two held answers at this point, so this shows that a small
  // answer gets through even then.
  EXPECT_EQ(curl("GET", "/status").status, 200);
  // Once the clients go, their answers' room comes back.
  for (int fd : held) ::close(fd);
  // The server notices a closed client in its own time, so the first tries may still get 503.
  // Retrying until a deadline avoids depending on how fast that is.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  HttpAnswer again;
  do {
    again = with_token("GET", "/mcp/entries");
  } while (again.status != 200 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(again.status, 200);
  // The full length shows that the listing was sent whole and not cut to fit the room.
  EXPECT_EQ(again.body.size(), answer);
  // An answer larger than one may be is refused whatever else is held.
  server->stop();
  // One byte under the listing's size, so the limit for one answer is just missed. The total is
  // raised to ten answers so that it cannot be the reason for the refusal.
  o.max_answer_bytes = answer - 1;
  o.max_answer_bytes_in_all = answer * 10;
  start_server(o);
  EXPECT_EQ(with_token("GET", "/mcp/entries").status, 503);
  // No entry is for other.test, so the same route has little to send and succeeds: the size
  // decides, not the route.
  EXPECT_EQ(with_token("GET", "/mcp/entries?origin=https%3A%2F%2Fother.test").status, 200);
}

// Activity is the time of the person's last use. Requests from agents and from the MCP routes must
// leave it alone, or a program could make an absent person look present.
TEST_F(EntriesTest, OnlyTheExtensionCountsAsActivity) {
  auto activity = [&] {
    // The guard is released when the lambda returns; holding it across a request would block the
    // server's handlers on the session.
    auto g = session->lock();
    return g->state().last_activity;
  };
  // Moves the clock away from the last recorded activity. Without this step a wrong update would
  // store the same time and go unnoticed.
  mono.advance(std::chrono::seconds(100));
  const auto before = activity();
  EXPECT_EQ(as_agent("GET", "/entries").status, 200);
  EXPECT_EQ(as_agent("POST", "/generate-password").status, 200);
  EXPECT_EQ(with_token("GET", "/mcp/entries").status, 200);
  EXPECT_EQ(activity(), before);
  EXPECT_EQ(with_token("GET", "/entries?metadata=2").status, 400);  // refused, but the person was there
  EXPECT_EQ(activity(), mono.now());
  // Another step, so that the second update can be told apart from the first.
  mono.advance(std::chrono::seconds(5));
  EXPECT_EQ(with_token("POST", "/generate-password").status, 200);
  EXPECT_EQ(activity(), mono.now());
}

// A malformed query is refused before the vault is looked at, so the status tells a client which
// of the two problems it has.
TEST_F(EntriesTest, LockedVaultAndBadQueriesBeforeIt) {
  EXPECT_EQ(with_token("POST", "/lock").status, 200);
  for (auto target : {"/entries", "/mcp/entries"}) {
    const auto a = with_token("GET", target);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, R"({"error":"vault is locked"})");
  }
  // The repeated field gives 400 although the vault is locked; the well-formed requests above got
  // 403.
  EXPECT_EQ(with_token("GET", "/entries?metadata=1&metadata=1").status, 400);
  EXPECT_EQ(with_token("POST", "/mcp/generate-password", json_body("{}")).body, R"({"error":"vault is locked"})");
}

// The look-up goes through the session's index; every way the vault
// changes (a save, a lock, another vault) shows in the next answer.
TEST_F(BridgeServerTest, LookupsFollowEveryChangeOfTheVault) {
  // The metadata view is enough here, since only the names of the matching entries are compared.
  const std::string target = "/entries?origin=https%3A%2F%2Fsite.test&metadata=1";
  auto names = [&] {
    const auto a = with_token("GET", target);
    std::vector<std::string> out;
    const std::regex name(R"re("name":"([^"]*)")re");
    for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), name); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[1]);
    // A failed request becomes a text such as "status 403", so one comparison covers both the
    // names and the refusals.
    return a.status == 200 ? out : std::vector<std::string>{"status " + std::to_string(a.status)};
  };
  model::Vault v = storage::new_empty_vault();
  v.entries.push_back(login("First", "pw", "https://www.site.test/"));
  unlock_with(std::move(v));
  EXPECT_EQ(names(), std::vector<std::string>{"First"});
  // The saved address is on login.site.test, so the new entry has to be found under its parent
  // site on the very next look-up.
  ASSERT_EQ(with_token("POST", "/save", json_body(R"({"name":"Saved","url":"https://login.site.test/x"})")).status,
            200);
  EXPECT_EQ(names(), (std::vector<std::string>{"First", "Saved"}));
  EXPECT_EQ(with_token("POST", "/lock").status, 200);
  EXPECT_EQ(names(), std::vector<std::string>{"status 403"});
  model::Vault other = storage::new_empty_vault();
  other.entries.push_back(login("Elsewhere", "pw", "https://other.test/"));
  // Only this entry's address is on site.test. Together with Elsewhere it shows that the new vault
  // is searched and that nothing of First or Saved remains.
  other.entries.push_back(login("Other site.test", "pw", "https://site.test"));
  unlock_with(std::move(other));
  EXPECT_EQ(names(), std::vector<std::string>{"Other site.test"});
}

// Follows one pairing through its life: started, pending, approved, then gone once the token has
// been handed out. The poll secret must come with every status request.
TEST_F(BridgeServerTest, PairingFromStartToTheTokenOnce) {
  const auto start =
      curl("POST", "/pairing/start", {"-H", "Origin: chrome-extension://abcdefghijklmnopabcdefghijklmnop"});
  ASSERT_EQ(start.status, 200);
  std::smatch m;
  // The whole body has to match, and the two groups take out what later requests need: an id of 32
  // hex digits and a secret of 64.
  ASSERT_TRUE(std::regex_match(start.body, m,
                               std::regex(R"re(\{"pairing_id":"([0-9a-f]{32})","poll_secret":"([0-9a-f]{64})"\})re")))
      << start.body;
  const std::string id = m[1], secret = m[2];
  const auto evs = app_events.events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].name, "pairing-request");
  EXPECT_EQ(evs[0].payload_json,
            R"({"origin":"chrome-extension://abcdefghijklmnopabcdefghijklmnop","pairing_id":")" + id + "\"}");
  // The vault is locked, so the unlock window is the one brought up for the person to decide in.
  EXPECT_EQ(windows.shown(), std::vector{app::WindowLabel::unlock});

  const std::string status = "/pairing/status/" + id;
  EXPECT_EQ(curl("GET", status + "?secret=" + secret).body, R"({"status":"pending","token":null})");
  // The header is another way to give the secret, and the two spaces in front of it are not part
  // of the value.
  EXPECT_EQ(curl("GET", status, {"-H", "X-Pairing-Secret:  " + secret}).body, R"({"status":"pending","token":null})");
  // A missing secret and one that is a character short both read as expired, the same answer a
  // finished pairing gives, so a caller without the secret does not learn that the pairing exists.
  EXPECT_EQ(curl("GET", status).body, R"({"status":"expired","token":null})");
  EXPECT_EQ(curl("GET", status + "?secret=" + secret.substr(1)).body, R"({"status":"expired","token":null})");
  // Stands for the person's consent in the desktop window; no HTTP request in this test can do it.
  ASSERT_TRUE(approve_bridge_pairing_cmd(*pairings, id));
  EXPECT_EQ(curl("GET", status + "?secret=" + secret).body, R"({"status":"approved","token":")" + kToken + "\"}");
  // Handing out the token uses the pairing up, so a second poll with the right secret gets
  // nothing, and the approval below no longer finds it.
  EXPECT_EQ(curl("GET", status + "?secret=" + secret).body, R"({"status":"expired","token":null})");
  EXPECT_EQ(approve_bridge_pairing_cmd(*pairings, id).error().message(), "Pairing request not found");
}

// Pairing needs no token, so the origin is what keeps web pages out. The extension's own origin is
// accepted in the test above.
TEST_F(BridgeServerTest, PairingStartFromAWebPageIsRefusedAndNothingIsCreated) {
  for (auto origin : {"https://evil.test", "null", "http://evil.test:1234"}) {
    const auto a = curl("POST", "/pairing/start", {"-H", std::string("Origin: ") + origin});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "invalid origin");
  }
  // There is no Origin header here; the browser's Sec-Fetch-Site value is enough on its own for
  // the refusal.
  EXPECT_EQ(curl("POST", "/pairing/start", {"-H", "Sec-Fetch-Site: cross-site"}).body, "invalid origin");
  // Refusal has to come before anything is stored or shown: no pairing takes up a place and no
  // event asks the person to decide.
  EXPECT_EQ(pairing_count(*pairings), 0u);
  EXPECT_TRUE(app_events.events().empty());
}

// The limit has to hold when requests arrive together: checking the count and adding the pairing
// must act as one step, or more than ten would get through.
TEST_F(BridgeServerTest, ThousandParallelPairingStartsGiveExactlyTenPairings) {
  // The helper sums up the statuses: 10 accepted and 990 refused make up the 1000 sent.
  EXPECT_EQ(burst(1000, "/pairing/start"), "200=10 429=990");
  EXPECT_EQ(pairing_count(*pairings), 10u);
}

TEST_F(BridgeServerTest, GeneratePasswordParameters) {
  // An answer of another shape comes back whole behind an exclamation mark, so a failed length
  // check has something to do with the answer and not with an empty match.
  auto password_of = [](const HttpAnswer& a) {
    std::smatch m;
    if (!std::regex_match(a.body, m, std::regex(R"re(\{"password":"(.*)"\})re"))) return std::string("!") + a.body;
    return std::string(m[1]);
  };
  const std::string def = password_of(with_token("POST", "/generate-password"));
  EXPECT_EQ(def.size(), 12u);
  EXPECT_TRUE(std::regex_search(def, std::regex("[A-Z]")) && std::regex_search(def, std::regex("[a-z]")) &&
              std::regex_search(def, std::regex("[0-9]")) && std::regex_search(def, std::regex(R"([^A-Za-z0-9])")))
      << def;
  // Lengths are moved into the range 4 to 128: 2 and 0 become 4, and 500 becomes 128. %2B20
  // decodes to +20 and is read as 20. With symbols off their minimum of 50 is ignored, so the
  // default of 12 stands.
  const std::pair<const char*, std::size_t> lengths[] = {
      {"length=2", 4}, {"length=500", 128}, {"length=0", 4}, {"length=%2B20", 20}, {"sym=false&min_sym=50", 12}};
  for (auto [q, n] : lengths)
    EXPECT_EQ(password_of(with_token("POST", std::string("/generate-password?") + q)).size(), n) << q;
  // A usable JSON body wins over the query, 20 against 8. In the two cases after it the body is
  // ignored without an error, once for a length given as text and once for its content type, and
  // the query's 8 applies.
  EXPECT_EQ(password_of(with_token("POST", "/generate-password?length=8", json_body(R"({"length":20})"))).size(), 20u);
  EXPECT_EQ(password_of(with_token("POST", "/generate-password?length=8", json_body(R"({"length":"20"})"))).size(), 8u);
  EXPECT_EQ(password_of(with_token("POST", "/generate-password?length=8",
                                   {"-H", "Content-Type: text/plain", "--data-binary", R"({"length":20})"}))
                .size(),
            8u);

  // Four symbols fill a length of 4 and leave nothing for the other classes. The large minimum is
  // the highest 64-bit value: adding even 1 to it would wrap round to 0 and seem to fit, so the
  // sum must be guarded.
  const std::pair<const char*, const char*> refusals[] = {
      {"length=4&min_sym=4", R"({"error":"Password length is too short for the selected options"})"},
      {"length=128&min_sym=18446744073709551615",
       R"({"error":"Password length is too short for the selected options"})"},
      {"upper=false&lower=false&num=false&sym=false", R"({"error":"At least one character class must be enabled"})"},
  };
  for (auto [q, body] : refusals) {
    const auto a = with_token("POST", std::string("/generate-password?") + q);
    EXPECT_EQ(a.status, 400) << q;
    EXPECT_EQ(a.body, body) << q;
  }
  // A bad query is refused even when the body is good, so the body cannot cover for it. The long
  // number is one above the highest 64-bit value, and an empty value is an error, not a default.
  for (auto q : {"length=abc", "length=", "upper=", "upper=TRUE", "length=18446744073709551616", "length=1&length=2"}) {
    const auto a = with_token("POST", std::string("/generate-password?") + q, json_body(R"({"length":20})"));
    EXPECT_EQ(a.status, 400) << q;
    // Only the start is compared, because the rest of the message differs from case to case.
    EXPECT_TRUE(a.body.starts_with("Failed to deserialize query string: ")) << q << " " << a.body;
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
  }
  // The MCP route needs its body and an open vault.
  EXPECT_EQ(with_token("POST", "/mcp/generate-password").status, 415);
  unlock_with(storage::new_empty_vault());
  EXPECT_EQ(password_of(with_token("POST", "/mcp/generate-password", json_body(R"({"length":30,"sym":false})"))).size(),
            30u);
  // The same overflow case through the JSON body, which reaches the generator by another way than
  // the query.
  EXPECT_EQ(with_token("POST", "/mcp/generate-password", json_body(R"({"min_sym":18446744073709551615})")).body,
            R"({"error":"Password length is too short for the selected options"})");
}

// Saving does not look for an existing match: sending the same body twice leaves two entries with
// different ids.
TEST_F(BridgeServerTest, SaveStoresANewLoginEachTime) {
  // Without a header of its own curl labels the data as a form, so the request fails on its
  // content type although the bytes are JSON.
  EXPECT_EQ(with_token("POST", "/save", {"--data-binary", R"({"name":"x"})"}).status, 415);
  EXPECT_EQ(with_token("POST", "/save", json_body("{")).status, 400);  // refused before the locked check
  unlock_with(storage::new_empty_vault());
  const std::string body = R"({"name":"Site","username":"bob","password":"s3cret","url":"https://site.test"})";
  const auto a = with_token("POST", "/save", json_body(body));
  const auto b = with_token("POST", "/save", json_body(body));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(std::regex_match(a.body, std::regex(R"(\{"id":"[0-9a-f-]{36}"\})"))) << a.body;
  EXPECT_NE(a.body, b.body);
  // The guard must live as long as entries does, since that is a reference into the state it
  // protects. No request may be sent from here on, or its handler would wait for this lock.
  auto g = session->lock();
  const auto& entries = g->state().vault->entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "Site");
  EXPECT_EQ(entries[0].password, "s3cret");
  EXPECT_EQ(entries[0].category, "Login");
  // Saving with the extension's token counts as activity of the person.
  EXPECT_EQ(g->state().last_activity, mono.now());
}

// An empty password and a missing one are told apart: the first is valid JSON refused by the
// route, the second fails while the body is being turned into its type.
TEST_F(BridgeServerTest, UnlockRefusesAnEmptyPasswordBeforeTheSession) {
  EXPECT_EQ(with_token("POST", "/unlock", json_body(R"({"password":""})")).body,
            R"({"error":"master password required"})");
  // Column 2 in the message is the closing brace of the two-character body, where the parser finds
  // out that the field is missing.
  const auto a = with_token("POST", "/unlock", json_body("{}"));
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body,
            "Failed to deserialize the JSON body into the target type: missing field `password` at line 1 column 2");
}

// The status comes from the error's kind; the same text with another kind
// gets the route's own 401.
TEST_F(BridgeServerTest, UnlockStatusFollowsTheErrorsKindNotItsText) {
  // Locked: the server's thread reads it, ordered only through curl.
  std::mutex next_mutex;
  // The error the replaced unlock will return next. The test writes it and the server's thread
  // reads it, each under next_mutex.
  Error next;
  // Dependencies are handed over when a server starts, so the running one has to go before the
  // replacement can be used.
  server->stop();
  BridgeDeps d = deps();
  // Fails on purpose every time and ignores the password, so that the status depends on the chosen
  // error and nothing else.
  d.unlock_vault = [&](const SecretString&) -> Result<std::string> {
    std::lock_guard lock(next_mutex);
    return std::unexpected(next);
  };
  start_server({}, std::move(d));
  struct Case {
    Error error;
    int status;
  } cases[] = {
      {Error("desktop is not signed in", ErrorKind::not_signed_in), 409},
      {Error("desktop cloud session is missing server url", ErrorKind::not_signed_in), 409},
      {Error("desktop is not signed in"), 401},
      {Error("Failed to unwrap account key (wrong password?): AEAD operation failed", ErrorKind::wrong_credentials),
       401},
      // A cloud server's 404 is not the bridge's answer.
      {Error("HTTP 404", ErrorKind::http_status, 404), 401},
  };
  for (const auto& c : cases) {
    {
      // The inner block gives the lock back before the request is sent. Holding it longer would
      // leave the handler waiting for the lock and the test waiting for the handler.
      std::lock_guard lock(next_mutex);
      next = c.error;
    }
    const auto a = with_token("POST", "/unlock", json_body(R"({"password":"pw"})"));
    EXPECT_EQ(a.status, c.status) << c.error.message();
    // The message reaches the client unchanged in each case; only the status differs.
    EXPECT_EQ(a.body, "{\"error\":\"" + c.error.message() + "\"}");
  }
  // Locals of the test are destroyed before the fixture is torn down, so leaving the stop to the
  // fixture would let the server outlive what its handler uses.
  server->stop();  // its handler refers to `next`
}

// Asking for focus needs no token. The windows are recorded in order: unlock while the vault is
// locked, then main once it is open.
TEST_F(BridgeServerTest, FocusShowsTheWindowForTheVaultState) {
  EXPECT_EQ(curl("POST", "/extension/focus").body, R"({"ok":true})");
  unlock_with(storage::new_empty_vault());
  EXPECT_EQ(curl("POST", "/extension/focus").body, R"({"ok":true})");
  EXPECT_EQ(windows.shown(), (std::vector{app::WindowLabel::unlock, app::WindowLabel::main}));
}

// What curl will not send: missing and doubled Host headers and lengths,
// exact body limits, a wrong content type with a huge announced body,
// pipelining.
TEST_F(BridgeServerTest, RawWireCases) {
  const std::string h = "Host: " + host() + "\r\n";
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  // Pads a small JSON object with spaces up to n bytes. Spaces after the object are still valid
  // JSON, so the size of the body is the only thing that changes; n must be at least the 12 bytes
  // of the object itself.
  auto save_with_body = [&](std::size_t n) {
    std::string json = R"({"name":"x"})";
    json.resize(n, ' ');
    return "POST /save HTTP/1.1\r\n" + h + auth +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n" +
           json;
  };
  // Each request gets a block of its own at the same index, and a block lists the answers as
  // status line, tab, body. The checks below use these indexes, so a new request belongs at the
  // end.
  const auto blocks = raw({
      "GET /status HTTP/1.1\r\nConnection: close\r\n\r\n",
      "GET /status HTTP/1.1\r\nHost: evil.test\r\n" + h + "Connection: close\r\n\r\n",
      "GET /status HTTP/1.1\r\n" + h + "Host: evil.test\r\nConnection: close\r\n\r\n",
      save_with_body(2'097'152),
      save_with_body(2'097'153),
      // The body is announced but never sent: a server that tried to read it
      // would wait; the answer must come at once.
      "POST /save HTTP/1.1\r\n" + h + auth + "Content-Type: text/plain\r\nContent-Length: 1073741824\r\n\r\n{",
      "GET /status HTTP/1.1\r\n" + h + "\r\nGET /nowhere HTTP/1.1\r\n" + h + auth + "\r\nPOST /status HTTP/1.1\r\n" +
          h + "Connection: close\r\n\r\n",
      "GET /pairing/status/../../entries HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n",
      // What a browser offers: the replies still come as they are, JSON and
      // text alike.
      "GET /status HTTP/1.1\r\n" + h + "Accept-Encoding: br, gzip\r\nConnection: close\r\n\r\n",
      "GET /status HTTP/1.1\r\nHost: evil.test\r\naccept-encoding: gzip, deflate\r\nConnection: close\r\n\r\n",
      // The good Host first, then another in other casing; two lengths, the
      // second hiding a request inside the first's body.
      "GET /status HTTP/1.1\r\n" + h + "HOST: evil.test\r\nConnection: close\r\n\r\n",
      "POST /lock HTTP/1.1\r\n" + h + auth + "Content-Length: 0\r\ncontent-length: 0\r\nConnection: close\r\n\r\n",
      "POST /lock HTTP/1.1\r\n" + h + auth + "Content-Length: 0\r\nContent-Length: 44\r\n\r\nPOST /lock HTTP/1.1\r\n" +
          h + "Connection: close\r\n\r\n",
      "POST /lock HTTP/1.1\r\n" + h + auth +
          "Content-Length: 5\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n",
  });
  // Has to stop the test on a mismatch, since the checks below read fixed indexes up to 13.
  ASSERT_EQ(blocks.size(), 14u);
  EXPECT_EQ(blocks[0], std::vector<std::string>{"HTTP/1.1 403 Forbidden\tinvalid host"});
  // The doubled header is reported whichever of the two hosts comes first, so no choice between
  // them is made.
  EXPECT_EQ(blocks[1], std::vector<std::string>{"HTTP/1.1 400 Bad Request\tduplicate host header"});
  EXPECT_EQ(blocks[2], std::vector<std::string>{"HTTP/1.1 400 Bad Request\tduplicate host header"});
  EXPECT_EQ(blocks[10], std::vector<std::string>{"HTTP/1.1 400 Bad Request\tduplicate host header"});
  // Two lengths are refused even when they agree: here both are 0.
  EXPECT_EQ(blocks[11], std::vector<std::string>{"HTTP/1.1 400 Bad Request\tduplicate content-length header"});
  EXPECT_EQ(blocks[12], std::vector<std::string>{"HTTP/1.1 400 Bad Request\tduplicate content-length header"});
  EXPECT_EQ(blocks[13], std::vector<std::string>{"HTTP/1.1 400 Bad Request\tcontent-length with transfer-encoding"});
  // Read in full and parsed: the locked vault is the answer.
  EXPECT_EQ(blocks[3], std::vector<std::string>{"HTTP/1.1 403 Forbidden\t{\"error\":\"vault is locked\"}"});
  // One byte over 2 MiB: 2,097,152 was read and parsed above, 2,097,153 is not.
  EXPECT_EQ(blocks[4], std::vector<std::string>{
                           "HTTP/1.1 413 Payload Too Large\tFailed to buffer the request body: length limit exceeded"});
  EXPECT_EQ(blocks[5],
            std::vector<std::string>{
                "HTTP/1.1 415 Unsupported Media Type\tExpected request with `Content-Type: application/json`"});
  // cpp-httplib waits on the socket, not on its buffer, between requests:
  // requests pipelined behind the first are never read, so they cannot be
  // answered out of order or run without their checks.
  EXPECT_EQ(blocks[6], (std::vector<std::string>{"HTTP/1.1 200 OK\t{\"unlocked\":false,\"email\":null}"}));
  EXPECT_EQ(blocks[7], std::vector<std::string>{"HTTP/1.1 404 Not Found\t"});
  // The body arrives as plain text although the client offered compression; a compressed one would
  // not match.
  EXPECT_EQ(blocks[8], std::vector<std::string>{"HTTP/1.1 200 OK\t{\"unlocked\":false,\"email\":null}"});
  EXPECT_EQ(blocks[9], std::vector<std::string>{"HTTP/1.1 403 Forbidden\tinvalid host"});
}

// A body whose end the head does not give (a coding list, another coding,
// two codings) would be read until the connection ends: answered at once,
// while the client still holds the connection open. The one coding we read
// still works, in any casing.
TEST_F(BridgeServerTest, TransferCodingsAreAnsweredAtOnce) {
  const std::string head = "POST /unlock HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + kToken +
                           "\r\nContent-Type: application/json\r\n";
  const std::string json = R"({"password":"pw"})";
  // The body read whole and parsed: the route's own answer.
  const std::string kUnlockRead =
      "HTTP/1.1 401 Unauthorized\t{\"error\":\"unlocking from the extension is not available\"}";
  char size[16];
  // The size line of a chunk is in hexadecimal: the JSON has 17 bytes, so this writes 11.
  std::snprintf(size, sizeof size, "%zx", json.size());
  // The first line break ends the coding header that is put in front, and the second ends the
  // head. Then come the chunk's size, its data and the closing chunk of size 0.
  const std::string body = "\r\n\r\n" + std::string(size) + "\r\n" + json + "\r\n0\r\n\r\n";
  // Every case carries the same properly chunked body, so the header alone decides. Repeating the
  // header is its own error, reported even when both values are the one that is supported.
  const std::pair<std::string, std::string> cases[] = {
      {"Transfer-Encoding: chunked, identity", "HTTP/1.1 400 Bad Request\tunsupported transfer-encoding"},
      {"Transfer-Encoding: identity, chunked", "HTTP/1.1 400 Bad Request\tunsupported transfer-encoding"},
      {"Transfer-Encoding: gzip, chunked", "HTTP/1.1 400 Bad Request\tunsupported transfer-encoding"},
      {"Transfer-Encoding: gzip", "HTTP/1.1 400 Bad Request\tunsupported transfer-encoding"},
      {"Transfer-Encoding: identity", "HTTP/1.1 400 Bad Request\tunsupported transfer-encoding"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked",
       "HTTP/1.1 400 Bad Request\tduplicate transfer-encoding header"},
      {"Transfer-Encoding: chunked\r\ntransfer-encoding: identity",
       "HTTP/1.1 400 Bad Request\tduplicate transfer-encoding header"},
      {"Transfer-Encoding: chunked", kUnlockRead},
      {"Transfer-Encoding: CHUNKED", kUnlockRead},
  };
  std::vector<std::string> requests;
  for (const auto& [coding, answer] : cases) requests.push_back(head + coding + body);
  const auto blocks = raw(requests);
  ASSERT_EQ(blocks.size(), std::size(cases));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // An empty block means no answer came while the connection was open, which is the hang this
    // test looks for. Stopping here also keeps front from being called on an empty list.
    ASSERT_FALSE(blocks[i].empty()) << cases[i].first << ": no answer while the connection stayed open";
    EXPECT_EQ(blocks[i].front(), cases[i].second) << cases[i].first;
  }
}

// Two tokens are in play, the one in the file and the one the server was started with. Mixing them
// up would give an extension a token that this server does not accept.
TEST_F(BridgeServerTest, TheTokenCommandReadsTheFileAndApprovalHandsOutTheServersToken) {
  const SecretString file_token = get_bridge_token_cmd();
  EXPECT_EQ(file_token.size(), 44u);
  // A second call gives the same value, so asking does not make a new token.
  EXPECT_EQ(get_bridge_token_cmd(), file_token);
  // The server runs with its own token; a pairing hands out that one.
  SeededRandom random(3);
  // Starts the pairing without HTTP; the seeded source makes the id and secret the same on each
  // run, and no origin is given.
  const auto start = start_pairing(*pairings, random, std::nullopt);
  ASSERT_TRUE(approve_bridge_pairing_cmd(*pairings, start.pairing_id));
  // Polled with the matching secret after approval, so the token is there to be read.
  EXPECT_EQ(poll_pairing(*pairings, start.pairing_id, start.poll_secret.view()).token->view(), kToken);
}

}  // namespace
}  // namespace pemberdax::bridge::testing

namespace pemberdax::bridge::testing {
namespace {

// Covers the ways registering fails: a malformed id is the caller's error and gives 400, a host
// program that is not there is the desktop's and gives 500.
TEST_F(BridgeServerTest, ExtensionRegistrationStatuses) {
  const auto bad = with_token("POST", "/extension/register", json_body(R"({"extension_id":"abc"})"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"Invalid Chromium extension id"})");
  // The test program has no host program beside it.
  const auto missing =
      with_token("POST", "/extension/register", json_body(R"({"extension_id":"abcdefghijklmnopabcdefghijklmnop"})"));
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, R"({"error":"Native host path is not registered yet"})");
  // The empty object would not do as a registration either, but the kind of token is checked first
  // and its refusal is what comes back.
  EXPECT_EQ(as_agent("POST", "/extension/register", json_body("{}")).body, "agent token not allowed for this route");
}

// A cloud service's status behind a refused sign-in is the service's, not
// the answer a route gives for it; a lock or a missing account is the same
// on every route.
TEST(ErrorStatus, KindsDecideBeforeTheStatusAnErrorCarries) {
  // The number inside an error is what a remote service said, and it can differ from the answer: a
  // refused login carrying 403 still gives 401. Locked gives 403 and not signed in gives 409
  // without carrying any number.
  const struct {
    Error error;
    int expected;
  } cases[] = {
      {Error("Login start failed (403 Forbidden): x", ErrorKind::login_refused, 403), 401},
      {Error("Registration failed (400 Bad Request): x", ErrorKind::registration_refused, 400), 401},
      {Error("Failed to get revision (503 Service Unavailable)", ErrorKind::http_status, 503), 401},
      {Error("vault is locked", ErrorKind::locked), 403},
      {Error("desktop is not signed in", ErrorKind::not_signed_in), 409},
      {Error("bad id", ErrorKind::invalid_input, 400), 400},
      {Error("Secret Key required", ErrorKind::secret_key_missing), 401},
  };
  // 401 is passed in as the route's own answer, the one used when the kind of error does not
  // settle the status.
  for (const auto& c : cases) EXPECT_EQ(error_status(c.error, 401), c.expected) << c.error.message();
}

}  // namespace
}  // namespace pemberdax::bridge::testing
