/*
 * Runs the breach range client over real sockets against a scripted local server. A test gives the
 * server one reply per password, sends a query and checks the result; the server's log then shows
 * what actually left the client, which the result alone cannot. Later tests put the client under
 * the vault walk, and the TLS tests use certificates made once for their whole suite. Where a
 * server is needed, ok() has to hold before its address is used.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pemberdax/breach/breach_check.hpp"
#include "range_server.hpp"
#include "test_support.hpp"

namespace pemberdax::breach {
namespace {

using testing::RangeServer;
using testing::Reply;

// Start of the message for connection, time-out and certificate failures. What follows comes from
// the layer below and varies, so tests compare just this part.
constexpr std::string_view kTransport = "Falha ao consultar Have I Been Pwned: ";

// Sets no CA file, so it suits the plain http servers; the TLS tests build their own
// configuration. The silent-server test passes a shorter time-out to stay quick.
BreachRangeClient client_for(const RangeServer& server, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  RangeServiceConfig c;
  c.base_url = server.base_url();
  c.timeout = timeout;
  return BreachRangeClient(c);
}

// Compares at most p.size() characters; a string shorter than the prefix is simply unequal and
// does not throw.
bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

TEST(RangeClient, ReadsRepliesTheWayTheServiceWritesThem) {
  // Each password gets its own reply; the server derives prefix and suffix
  // with hashlib, so the client's SHA-1 and hex are checked independently.
  const std::vector<Reply> replies = {
      {"padded", 200, "0000000000000000000000000000000000A:0\n{suffix}:0\n"},
      {"listed", 200, "0000000000000000000000000000000000A:0\n{suffix}:1\n"},
      {"crlf", 200,
       "0000000000000000000000000000000000A:12\r\n{suffix}:3\r\nFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF:0\r\n"},
      {"spaced", 200, "   {suffix} :  42  \n"},
      {"lower", 200, "{suffix_lower}:99\r\n"},
      {"malformed", 200, "{suffix}:1:1\n{suffix}\n{suffix}:many\n"},
      {"absent", 200, "0000000000000000000000000000000000A:5\n"},
  };
  RangeServer server(replies);
  ASSERT_TRUE(server.ok());
  auto client = client_for(server);
  // A count of 0 is padding and means not breached. "lower" fails because the suffix is compared
  // with its case, and "malformed" because its lines have two colons, no colon or a count that is
  // no number. "unconfigured" has no reply of its own and must still come back as a plain false,
  // not as an error.
  const std::pair<std::string_view, bool> want[] = {
      {"padded", false}, {"listed", true},     {"crlf", true},    {"spaced", true},
      {"lower", false},  {"malformed", false}, {"absent", false}, {"unconfigured", false},
  };
  // One client makes all eight queries, so state left over from one reply would show in the next.
  for (const auto& [password, breached] : want) {
    const auto r = client.query_breach_range(password);
    ASSERT_TRUE(r.has_value()) << password << ": " << r.error().message();
    EXPECT_EQ(*r, breached) << password;
  }
}

TEST(RangeClient, SendsOnlyThePrefixWithTheServiceHeaders) {
  RangeServer server({{"secret", 200, "{suffix}:1\n"}});
  ASSERT_TRUE(server.ok());
  auto client = client_for(server);
  ASSERT_EQ(client.query_breach_range("secret"), Result<bool>(true));
  const auto log = server.log_lines();
  // One query makes one request. Just the first five hex digits of the hash are in the path; the
  // password in the log line is the server's own, looked up from that prefix, and was not sent.
  ASSERT_EQ(log.size(), 1u);
  // SHA-1("secret") = E5E9FA1BA31ECD1AE84F75CAAA474F3A663F05F4
  EXPECT_EQ(log[0],
            R"({"add_padding": "true", "password": "secret", "path": "/range/E5E9F", "user_agent": "Pemberdax"})");
}

TEST(RangeClient, BasePathIsKept) {
  RangeServer server({{"secret", 200, "{suffix}:1\n"}});
  ASSERT_TRUE(server.ok());
  RangeServiceConfig c;
  // The trailing slash must not turn the path into "//range/...".
  c.base_url = server.base_url() + "/";
  EXPECT_EQ(BreachRangeClient(c).query_breach_range("secret"), Result<bool>(true));
  c.base_url = server.base_url() + "/api/";
  // The reply under /api/ does not list the suffix, so the answer is false; what matters here is
  // the path in the log.
  EXPECT_EQ(BreachRangeClient(c).query_breach_range("secret"), Result<bool>(false));
  const auto log = server.log_lines();
  ASSERT_EQ(log.size(), 2u);
  // The closing quote is part of the searched text, so a longer path would not match.
  EXPECT_NE(log[0].find("\"path\": \"/range/E5E9F\""), std::string::npos);
  EXPECT_NE(log[1].find("\"path\": \"/api/range/E5E9F\""), std::string::npos);
}

TEST(RangeClient, ErrorStatusesCarryCodeAndReason) {
  RangeServer server({{"busy", 503, "{suffix}:1\n"}, {"gone", 404, ""}, {"odd", 599, ""}});
  ASSERT_TRUE(server.ok());
  auto client = client_for(server);
  // "busy" has a body that lists the suffix, yet the status decides and the body is not read as an
  // answer. 599 has no standard reason phrase, hence the placeholder text in its message.
  const std::tuple<std::string_view, std::string_view, int> want[] = {
      {"busy", "HIBP retornou erro HTTP: 503 Service Unavailable", 503},
      {"gone", "HIBP retornou erro HTTP: 404 Not Found", 404},
      {"odd", "HIBP retornou erro HTTP: 599 <unknown status code>", 599},
  };
  for (const auto& [password, message, status] : want) {
    const auto r = client.query_breach_range(password);
    ASSERT_FALSE(r.has_value()) << password;
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(r.error().kind(), ErrorKind::http_status);
    EXPECT_EQ(r.error().status(), status);
  }
}

TEST(RangeClient, DoesNotFollowRedirects) {
  // The redirect target would say "breached"; the 302 itself lists nothing.
  RangeServer probe({});
  // Has no replies of its own: it supplies an address for the Location header and a log that would
  // record a followed redirect.
  ASSERT_TRUE(probe.ok());
  RangeServer server(
      {{"moved", 302, "", false, {{"Location", probe.base_url() + "/range/00000"}}}, {"target", 200, "{suffix}:1\n"}});
  ASSERT_TRUE(server.ok());
  // A 302 is not treated as an error status. Its empty body is read like any other reply and lists
  // nothing, so the result is false.
  EXPECT_EQ(client_for(server).query_breach_range("moved"), Result<bool>(false));
  // An empty log here and a single line in the other one show that no second request was made
  // anywhere.
  EXPECT_TRUE(probe.log_lines().empty());
  EXPECT_EQ(server.log_lines().size(), 1u);
}

TEST(RangeClient, SilentServerHitsTheTimeOut) {
  // The last field makes the server accept the request and stay silent, so the client's own 300 ms
  // limit is what ends the call.
  RangeServer server({{"slow", 200, "", true}});
  ASSERT_TRUE(server.ok());
  const auto r = client_for(server, std::chrono::milliseconds(300)).query_breach_range("slow");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(starts_with(r.error().message(), kTransport)) << r.error().message();
  // Some cause has to follow the fixed prefix, whatever its wording.
  EXPECT_GT(r.error().message().size(), kTransport.size());
  EXPECT_EQ(r.error().kind(), ErrorKind::transport);
}

TEST(RangeClient, UnreachableServiceIsATransportError) {
  // A port that was just free and is closed again: the connection is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is 0 in the zeroed address, so the system picks a free one, and getsockname() then
  // reports which. The socket never listens.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Has to come before the query, so that nothing holds the port when the client connects.
  close(fd);

  RangeServiceConfig c;
  // sin_port is in network byte order and needs ntohs() before it is printed.
  c.base_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const auto r = BreachRangeClient(c).query_breach_range("anything");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(starts_with(r.error().message(), kTransport)) << r.error().message();
  EXPECT_EQ(r.error().kind(), ErrorKind::transport);
}

// The kind is invalid_input, not transport, which shows that the address was refused by a check
// and not by a failed connection.
TEST(RangeClient, RefusesPlainHttpBeyondLoopbackBeforeAnyRequest) {
  // The ftp case is on loopback: a local address does not make up for a wrong scheme.
  for (std::string_view base : {"http://example.com", "http://192.0.2.1:80", "ftp://127.0.0.1"}) {
    RangeServiceConfig c;
    c.base_url = std::string(base);
    const auto r = BreachRangeClient(c).query_breach_range("anything");
    ASSERT_FALSE(r.has_value()) << base;
    EXPECT_TRUE(starts_with(r.error().message(), "Falha ao criar cliente HTTP: ")) << r.error().message();
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
  }
}

TEST(RangeClient, OversizedReplyIsAReadError) {
  // The last field repeats the body five times: 1 MiB in the configuration becomes a 5 MiB reply,
  // more than the client agrees to read.
  RangeServer server({{"huge", 200, std::string(1024 * 1024, 'A'), false, {}, 5}});
  ASSERT_TRUE(server.ok());
  const auto r = client_for(server).query_breach_range("huge");
  ASSERT_FALSE(r.has_value());
  // The status was 200 and the connection worked, so the failure is worded as a read error, apart
  // from the transport and HTTP status messages.
  EXPECT_TRUE(starts_with(r.error().message(), "Falha ao ler resposta: ")) << r.error().message();
}

// Joins the vault walk and the real client. The recovery kit and the skipped entry have replies
// that list them as breached, so sending either would change both the result and the log.
TEST(RangeClient, VaultCheckEndToEnd) {
  const std::vector<Reply> replies = {
      {"breached-1", 200, "{suffix}:7\r\n"},      {"fine", 200, "{suffix}:0\r\n"},
      {"master password", 200, "{suffix}:9\r\n"}, {"skip me", 200, "{suffix}:9\r\n"},
      {"breached-2", 200, "{suffix}:1\r\n"},
  };
  RangeServer server(replies);
  ASSERT_TRUE(server.ok());
  auto client = client_for(server);

  model::Vault v;
  v.entries.push_back(testing::login("a", "A", "breached-1"));
  v.entries.push_back(testing::login("recovery-kit", "Kit", "master password"));
  // The server knows "fine" without the spaces. Hashing the untrimmed text would give another
  // prefix and "?" in the log.
  v.entries.push_back(testing::login("b", "B", " fine "));
  v.entries.push_back(testing::login("s", "S", "skip me"));
  v.entries.push_back(testing::login("blank", "Blank", "   "));
  v.entries.push_back(testing::login("c", "C", "breached-2"));
  const std::vector<std::string> skip = {"s"};
  const auto r = check_breached_passwords(v, skip, client);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"a", "c"}));
  // Three requests for six entries: kit, skipped and blank passwords do not reach the network.
  EXPECT_EQ(server.requested_passwords(), (std::vector<std::string>{"breached-1", "fine", "breached-2"}));
}

// Same rule as with the fake service, here with a real 503: the hit on "first" is kept and "third"
// is not requested.
TEST(RangeClient, VaultCheckReportsHitsFoundBeforeAnOutage) {
  RangeServer server({{"first", 200, "{suffix}:2\n"}, {"second", 503, ""}, {"third", 200, "{suffix}:2\n"}});
  ASSERT_TRUE(server.ok());
  auto client = client_for(server);
  model::Vault v;
  v.entries = {testing::login("1", "One", "first"), testing::login("2", "Two", "second"),
               testing::login("3", "Three", "third")};
  const auto r = check_breached_passwords(v, {}, client);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::string>{"1"}));
  EXPECT_EQ(server.requested_passwords(), (std::vector<std::string>{"first", "second"}));

  // Without the first entry the 503 is the first answer. There is no earlier hit to return, so the
  // error comes through unchanged.
  v.entries.erase(v.entries.begin());
  const auto failed = check_breached_passwords(v, {}, client);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "HIBP retornou erro HTTP: 503 Service Unavailable");
}

// TLS against a server whose certificates come from a throw-away CA.
class RangeClientTls : public ::testing::Test {
 protected:
  // Making certificates starts a Python process, so it is done once for the suite. The outcome is
  // kept in made_, and each test asserts it before starting a server.
  static void SetUpTestSuite() {
    certs_ = new testing::TempDir("pdx-breach");
    made_ = testing::run_python({testing::data_path("make_certs.py"), certs_->path().string()}).has_value();
  }
  // Runs after the suite's last test, so the certificate files are there for each of them.
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  // Usable between suite set-up and tear-down, as it dereferences certs_.
  static std::string file(std::string_view name) { return (certs_->path() / name).string(); }
  // Certificate and key share a stem: "good" gives good.pem and good.key.
  static testing::Tls tls(std::string_view stem) {
    return {file(std::string(stem) + ".pem"), file(std::string(stem) + ".key")};
  }

  // Static because the suite hooks are static and gtest builds a new fixture object for each test.
  static inline testing::TempDir* certs_ = nullptr;
  static inline bool made_ = false;
};

TEST_F(RangeClientTls, TrustedCertificateForTheHostWorks) {
  ASSERT_TRUE(made_);
  RangeServer server({{"secret", 200, "{suffix}:1\n"}}, tls("good"));
  ASSERT_TRUE(server.ok());
  RangeServiceConfig c;
  c.base_url = server.base_url();
  // No system store knows the throw-away CA, so the client must be told about it for the
  // certificate to verify.
  c.ca_file = file("ca.pem");
  const auto r = BreachRangeClient(c).query_breach_range("secret");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(*r);
}

TEST_F(RangeClientTls, UntrustedOrWrongHostCertificateIsRefused) {
  ASSERT_TRUE(made_);
  struct Case {
    std::string_view stem;
    bool with_ca;
  };
  // Each case fails one check alone: "good" names the right host but its CA is unknown to the
  // client, while "wrong" comes from the known CA but is for another host.
  for (const Case& k : {Case{"good", false}, Case{"wrong", true}}) {
    RangeServer server({{"secret", 200, "{suffix}:1\n"}}, tls(k.stem));
    ASSERT_TRUE(server.ok());
    RangeServiceConfig c;
    c.base_url = server.base_url();
    if (k.with_ca) c.ca_file = file("ca.pem");
    const auto r = BreachRangeClient(c).query_breach_range("secret");
    ASSERT_FALSE(r.has_value()) << k.stem;
    EXPECT_TRUE(starts_with(r.error().message(), kTransport)) << r.error().message();
    EXPECT_EQ(r.error().kind(), ErrorKind::transport);
    // The handshake has to fail before the request is written, so that not even the hash prefix
    // reaches such a server.
    EXPECT_TRUE(server.log_lines().empty()) << k.stem;
  }
}

}  // namespace
}  // namespace pemberdax::breach
