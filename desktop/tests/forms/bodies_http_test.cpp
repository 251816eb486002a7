// The body pipeline behind a real HTTP server (cpp-httplib on 127.0.0.1),
// driven by curl and by Python's http.client: the limit counted on the
// wire with Content-Length and chunked bodies, the content-type refusal
// before any byte is taken, and the exact answers.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "pemberdax/forms/bodies.hpp"
#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/process.hpp"

namespace pemberdax::forms {
namespace {

// The defaulted equality compares the status and the whole body, so an extra line feed or a cut
// text fails a test even when the status is right.
struct Answer {
  int status = 0;
  std::string body;
  friend bool operator==(const Answer&, const Answer&) = default;
};

// Prints at most 300 bytes of the body to keep a failure message readable when the body is long.
// The comparison itself still covers all of it.
std::ostream& operator<<(std::ostream& os, const Answer& a) { return os << a.status << " " << a.body.substr(0, 300); }

// The adapter a bridge route uses (see bodies.hpp).
template <class T>
std::expected<T, BodyRejection> read_body(const httplib::Request& req, const httplib::ContentReader& content_reader,
                                          BodyParse<T> (*parse)(std::string_view), std::atomic<int>& pulls) {
  // Owns the header's text, because the view handed to read_json_body below points into this
  // string. An absent header stays nullopt, which is kept apart from a header that is present but
  // empty.
  std::optional<std::string> type;
  if (req.has_header("Content-Type")) type = req.get_header_value("Content-Type");
  // Nothing is read when this is built. The connection is touched only if the pipeline calls the
  // source, and pulls counts those calls, so a test can tell a refusal made before reading from
  // one made after.
  BodySource source = [&](const BodyChunkSink& sink) -> Result<void> {
    ++pulls;
    bool refused = false;
    const bool ok = content_reader([&](const char* data, std::size_t size) {
      // The sink answers false when it wants no more. Passing that on as false makes httplib stop
      // reading, and content_reader then returns false as well, just as it does for a broken
      // connection.
      refused = !sink(std::string_view(data, size));
      return !refused;
    });
    // Only a failure that the sink did not cause is a stream error. Without the refused flag, a
    // body over the limit would be reported as a connection error instead of as too large.
    if (!ok && !refused) return fail("error reading a body from connection");
    return {};
  };
  std::optional<std::string_view> view;
  if (type) view = *type;
  return read_json_body(view, source, parse);
}

// The ok_text argument is built before this function runs, even for a rejected body. That is why
// the routes test body before they take anything out of it.
template <class T>
void answer(httplib::Response& res, const std::expected<T, BodyRejection>& body, std::string ok_text) {
  if (!body) {
    res.status = body.error().status;
    res.set_content(body.error().text, std::string(kBodyRejectionContentType).c_str());
    return;
  }
  res.status = 200;
  res.set_content(ok_text, "text/plain");
}

class BodyServer : public ::testing::Test {
 protected:
  // The order matters: routes are set before the server listens, the port is bound before the
  // thread starts so that port_ is known, and the wait ends only once the server runs. If binding
  // fails, the assertion returns before a thread exists.
  void SetUp() override {
    server_.Post("/agent/register",
                 [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                   auto body = read_body(req, reader, parse_agent_register_request_json, pulls_);
                   // Answers with the length of the name rather than the name, so a body of the
                   // largest size still gets a short reply that shows every byte arrived.
                   answer(res, body, body ? "name of " + std::to_string(body->agent_name.size()) + " bytes" : "");
                 });
    server_.Post("/mcp/request",
                 [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                   auto body = read_body(req, reader, parse_mcp_request_payload_json, pulls_);
                   answer(res, body, body ? "command " + body->command : "");
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The server is stopped before the join, since listen_after_bind returns only after a stop. The
  // joinable check covers a SetUp that ended before the thread was started.
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string body_file(const std::string& body) {
    const std::string path = (dir_.path() / ("body" + std::to_string(files_++))).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a client opens the path. Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }

  // Expects the status on the first line and the body after it, so line feeds inside the body
  // survive. Output without a line feed gives status 0, which no test expects.
  static Answer split(const std::string& out) {
    Answer a;
    const std::size_t nl = out.find('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(out.substr(0, nl).c_str());
    a.body = out.substr(nl + 1);
    return a;
  }

  Answer curl(const std::string& path, const std::string& type, const std::string& body, bool chunked = false) {
    // The doubled backslash leaves the two characters \n for curl's -w option, which turns them
    // into a line feed itself.
    std::string cmd = "curl -s --max-time 20 -o - -w '\\n%{http_code}' -X POST";
    if (!type.empty()) cmd += " -H 'Content-Type: " + type + "'";
    if (chunked) cmd += " -H 'Transfer-Encoding: chunked'";
    // With --data-binary curl sends the file as it is, while plain --data would drop its line
    // breaks.
    cmd += " --data-binary @" + body_file(body) + " http://127.0.0.1:" + std::to_string(port_) + path;
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      pclose(p);
    }
    // curl writes the body, then a line feed and the status.
    const std::size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return {};
    // The body may hold line feeds of its own, so the last one is the separator: "a\nb\n200" gives
    // status 200 and body "a\nb".
    return {std::atoi(out.substr(nl + 1).c_str()), out.substr(0, nl)};
  }

  Answer python(const std::string& path, const std::string& type, const std::string& body, bool chunked = false) {
    // An empty type is passed as "-" so that the body file keeps its place in the argument list.
    std::vector<std::string> args{testing::source_path("desktop/tests/forms/body_peer.py"), std::to_string(port_), path,
                                  type.empty() ? "-" : type, body_file(body)};
    if (chunked) args.push_back("chunked");
    auto out = testing::run_python(args);
    if (!out) return {};
    return split(*out);
  }

  // Both clients, the same answer.
  void expect_answer(const std::string& path, const std::string& type, const std::string& body, const Answer& want,
                     bool chunked = false) {
    EXPECT_EQ(curl(path, type, body, chunked), want) << "curl " << path << (chunked ? " chunked" : "");
    EXPECT_EQ(python(path, type, body, chunked), want) << "http.client " << path << (chunked ? " chunked" : "");
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Atomic because the server's threads raise it while the test's thread reads it.
  std::atomic<int> pulls_{0};
  testing::TempDir dir_{"pdx-forms-http"};
  int files_ = 0;
};

// {"agent_name":"aaa...a"} of exactly `size` bytes.
std::string register_body(std::size_t size) { return R"({"agent_name":")" + std::string(size - 17, 'a') + "\"}"; }

TEST_F(BodyServer, LimitIsCountedOnTheWire) {
  // The 17 bytes are the frame around the name: 15 for {"agent_name":" and 2 for the closing quote
  // and brace.
  const Answer fits{200, "name of " + std::to_string(kMaxBodyBytes - 17) + " bytes"};
  const Answer too_large{413, "Failed to buffer the request body: length limit exceeded"};
  for (bool chunked : {false, true}) {
    expect_answer("/agent/register", "application/json", register_body(kMaxBodyBytes), fits, chunked);
    expect_answer("/agent/register", "application/json", register_body(kMaxBodyBytes + 1), too_large, chunked);
  }
}

TEST_F(BodyServer, WrongContentTypeIsRefusedBeforeTheBodyIsTaken) {
  const Answer refused{415, "Expected request with `Content-Type: application/json`"};
  const std::string big(3 * 1024 * 1024, 'x');
  EXPECT_EQ(curl("/agent/register", "text/plain", big), refused);
  EXPECT_EQ(python("/agent/register", "text/plain", big), refused);
  // Only the Python client tries the missing type, because curl adds a form content type of its
  // own when data is sent without one.
  EXPECT_EQ(python("/agent/register", "", R"({"agent_name":"a"})"), refused);
  // Has to come before the accepted request below, which does pull its body and would raise the
  // count.
  EXPECT_EQ(pulls_.load(), 0);
  expect_answer("/agent/register", "Application/JSON; charset=utf-8", R"({"agent_name":"a"})",
                {200, "name of 1 bytes"});
}

TEST_F(BodyServer, ExactAnswers) {
  const std::string d = "Failed to deserialize the JSON body into the target type: ";
  const std::string p = "Failed to parse the request body as JSON: ";
  expect_answer("/agent/register", "application/json", "{}",
                {422, d + "missing field `agent_name` at line 1 column 2"});
  expect_answer("/agent/register", "application/json", R"({"agent_name":5})",
                {422, d + "agent_name: invalid type: integer `5`, expected a string at line 1 column 15"});
  // An array is read as the record by position: "a" fills the one field, and the second element,
  // which starts at column 6, is left over. That counts as a syntax error, hence 400 and not 422.
  expect_answer("/agent/register", "application/json", R"(["a","b"])",
                {400, p + "trailing characters at line 1 column 6"});
  expect_answer("/agent/register", "application/json", "", {400, p + "EOF while parsing a value at line 1 column 0"});
}

TEST_F(BodyServer, NestingOfKeptValues) {
  auto nested = [](std::size_t levels) {
    return R"({"command":"ls","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The object is one level and the arrays are 126, which makes 127, the deepest nesting accepted.
  expect_answer("/mcp/request", "application/json", nested(126), {200, "command ls"});
  const Answer deep = curl("/mcp/request", "application/json", nested(127));
  EXPECT_EQ(deep.status, 400);
  // The text before the arrays is 20 bytes long, so column 147 is the 127th opening bracket, the
  // one that would make level 128.
  EXPECT_NE(deep.body.find("recursion limit exceeded at line 1 column 147"), std::string::npos) << deep.body;
}

}  // namespace
}  // namespace pemberdax::forms
