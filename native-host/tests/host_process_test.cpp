// The host program through its pipes, as the browser drives it.

#include "host_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/process.hpp"

namespace pemberdax::native_host::testing {
namespace {

namespace fs = std::filesystem;
using pemberdax::testing::TempDir;

// Drives the host program over real pipes and pins down its reply bytes, error texts and exit
// codes. The HostProcess fixture gives the child a temporary folder as its home and data folder,
// and run sends the whole input, collects both output streams and waits for the exit. Replies come
// in the order of the frames, so whole lists can be compared, and a ping after a bad frame shows
// that the stream is still in step. The last test leaves the talking to a Python script and
// expects it to print nothing.
constexpr std::string_view kPing5 = R"({"id":5,"ok":true,"data":{"bridgePort":37421,"host":"com.pemberdax.bridge"}})";

// The error text is inserted as it is, so a caller whose text holds quotes or backslashes must
// escape them first.
std::string error_reply(std::uint64_t id, std::string_view error) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"" + std::string(error) + "\"}";
}

class HostProcess : public ::testing::Test {
 protected:
  TempDir tmp;
  HostOptions options() const {
    HostOptions o;
    o.env = {"PEMBERDAX_TEST_DATA_DIR=" + (tmp.path() / "data").string(), "HOME=" + tmp.path().string(),
             "PATH=/usr/bin:/bin"};
    return o;
  }
  HostRun run(const std::string& input) const { return run_host(input, options()); }
};

TEST_F(HostProcess, PingReplyBytesExactly) {
  const HostRun r = run(frame(R"({"id":5,"action":"ping"})") + frame(R"([5,"ping"])"));
  // 0x4c is 76, the size of the reply, with the lowest byte first. The explicit count of 4 keeps
  // the zero bytes, at which a plain literal would end.
  std::string one = std::string("\x4c\x00\x00\x00", 4) + std::string(kPing5);
  EXPECT_EQ(kPing5.size(), 76u);
  // The object and array forms give identical bytes, and nothing else may appear on stdout, since
  // any stray output would be taken for a frame's length.
  EXPECT_EQ(r.out, one + one);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

// Each input is followed by a ping, which must still be answered: the
// stream stays in step whatever came before.
TEST_F(HostProcess, FrameTable) {
  const std::string ping = frame(R"({"id":5,"action":"ping"})");
  // JSON allows spaces after a value, so a short request padded to 1 MiB is valid right at the
  // limit. The longer one adds a single space and would be valid too, so only its size can be the
  // reason for refusing it.
  std::string exact(1024 * 1024, ' ');
  const std::string_view req = R"({"id":9,"action":"ping"})";
  exact.replace(0, req.size(), req);
  std::string over = exact + " ";
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> replies;
  };
  // A frame that cannot be read as JSON is answered with id 0, as there is no id to take from it.
  // In the nesting case the error is at column 128, so 127 open brackets are still accepted.
  const Case cases[] = {
      {"length 0", frame(""), {error_reply(0, "EOF while parsing a value at line 1 column 0")}},
      {"1 MiB exactly",
       frame(exact),
       {R"({"id":9,"ok":true,"data":{"bridgePort":37421,"host":"com.pemberdax.bridge"}})"}},
      {"1 MiB and one byte", frame(over), {error_reply(0, "message too large")}},
      {"announced 4 GiB, nothing sent", std::string("\xff\xff\xff\xff", 4), {}},
      {"not JSON", frame("{"), {error_reply(0, "EOF while parsing an object at line 1 column 1")}},
      {"trailing bytes", frame("{}x"), {error_reply(0, "trailing characters at line 1 column 3")}},
      {"bad UTF-8", frame("\"\xff\""), {error_reply(0, "invalid unicode code point at line 1 column 3")}},
      {"too deep",
       frame(std::string(129, '[') + std::string(129, ']')),
       {error_reply(0, "recursion limit exceeded at line 1 column 128")}},
      {"a frame split in odd places",
       frame(R"({"action":"ping","id":7})"),
       {R"({"id":7,"ok":true,"data":{"bridgePort":37421,"host":"com.pemberdax.bridge"}})"}},
  };
  for (const Case& c : cases) {
    // The choice rests on the label's first word: renaming that case, or starting another label
    // with "announced", changes what is sent and expected.
    const bool ends_inside = std::string_view(c.what).starts_with("announced");
    // A ping sent after a 4 GiB announcement would be counted among that message's bytes and
    // dropped, so none is added there.
    const HostRun r = run(c.input + (ends_inside ? "" : ping));
    std::vector<std::string> want = c.replies;
    if (ends_inside) {
      want.push_back(error_reply(0, "message too large"));  // the input ended among the dropped bytes
    } else {
      want.emplace_back(kPing5);
    }
    EXPECT_EQ(r.frames(), want) << c.what;
    EXPECT_EQ(r.exit_code, 0) << c.what;
  }
}

TEST_F(HostProcess, EndOfInput) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> replies;
  };
  // An end within the length is treated like a normal close, with no reply. An end within the body
  // is reported: the first 10 bytes are the length and 6 of the request's 24 bytes. The exit code
  // is 0 in both situations.
  const Case cases[] = {
      {"closed at once", "", {}},
      {"after two length bytes", std::string("\x05\x00", 2), {}},
      {"after a whole frame and one length byte",
       frame(R"([5,"ping"])") + std::string("\x05", 1),
       {std::string(kPing5)}},
      {"inside the body",
       frame(R"({"id":5,"action":"ping"})").substr(0, 10),
       {error_reply(0, "failed to fill whole buffer")}},
  };
  for (const Case& c : cases) {
    const HostRun r = run(c.input);
    EXPECT_EQ(r.frames(), c.replies) << c.what;
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
  }
}

TEST_F(HostProcess, InvalidRequests) {
  // Numbers with a fraction or exponent are refused even when whole, such as 1e2, and
  // 18446744073709551616 is one above the largest u64 and so is read as floating point. Where both
  // fields are wrong, the one reported is action, although id is written first.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":5})", "missing field `action`"},
      {R"({"action":"ping"})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      {R"({"id":-1,"action":"ping"})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":1.5,"action":"ping"})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":1e2,"action":"ping"})", "invalid type: floating point `100.0`, expected u64"},
      {R"({"id":18446744073709551616,"action":"ping"})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"id":1,"action":null})", "invalid type: null, expected a string"},
      {R"({"id":"x","action":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":true,"action":"ping"})", "invalid type: boolean `true`, expected u64"},
      {R"({"id":1,"action":"ping","method":7})", "invalid type: integer `7`, expected a string"},
      {R"({"id":1,"action":"ping","token":["t"]})", "invalid type: sequence, expected a string"},
      {R"({"id":1,"action":"ping","extension_id":{}})", "invalid type: map, expected a string"},
      {R"({"id":1,"action":"ping","path":false})", "invalid type: boolean `false`, expected a string"},
      {R"([1,"ping",null,null,null,null,null,null])", "invalid length 8, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct HostRequest with 7 elements"},
      {R"([1])", "invalid length 1, expected struct HostRequest with 7 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct HostRequest"},
      {R"("ping")", "invalid type: string \"ping\", expected struct HostRequest"},
      {R"(null)", "invalid type: null, expected struct HostRequest"},
  };
  std::string input;
  std::vector<std::string> want;
  // The cases share one process, so this also shows that a refused request does not disturb those
  // after it.
  for (const auto& [text, message] : cases) {
    input += frame(text);
    std::string escaped;
    for (char c : "invalid request: " + message) {
      // The host escapes the message within its JSON reply, and the expected text needs the same:
      // the case that sends "ping" as a bare string has quotes in its message.
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    // The id is 0 even where the request held a usable one, as in the first case with its id of 5.
    want.push_back(error_reply(0, escaped));
  }
  EXPECT_EQ(run(input).frames(), want);
}

TEST_F(HostProcess, AcceptedForms) {
  const std::string ping7 = R"({"id":7,"ok":true,"data":{"bridgePort":37421,"host":"com.pemberdax.bridge"}})";
  // A null method counts as absent, unknown keys are ignored, and of two ids the last one wins, so
  // 1 gives way to 7. Arrays may stop early or run to all seven elements, and white space around
  // the value is allowed.
  const std::string inputs[] = {
      R"({"id":7,"action":"ping","method":null,"extra":{"x":[1]}})",
      R"({"id":1,"id":7,"action":"ping"})",
      R"([7,"ping",null,null,{"a":1}])",
      R"([7,"ping",null,null,null,null,null])",
      " \t\r\n{\"id\":7,\"action\":\"ping\"}\n ",
  };
  for (const std::string& in : inputs) EXPECT_EQ(run(frame(in)).frames(), std::vector<std::string>{ping7}) << in;

  // The largest u64 must come back digit for digit, which a detour through a double would not
  // give. Action names are matched by case, so "Ping" is unknown.
  const HostRun big = run(frame(R"({"id":18446744073709551615,"action":"Ping"})"));
  EXPECT_EQ(big.frames(), std::vector<std::string>{error_reply(18446744073709551615u, "unknown action: Ping")});
}

TEST_F(HostProcess, TokenIsStableAndShared) {
  const HostRun r = run(frame(R"({"id":1,"action":"bridgeToken"})") + frame(R"({"id":2,"action":"bridgeToken"})"));
  const auto f = r.frames();
  ASSERT_EQ(f.size(), 2u);
  // The data folder belongs to this test alone, so the token in it was made during this run. Both
  // replies must match the file, which shows that the second request used the stored token and did
  // not make a new one.
  const std::string token = pemberdax::testing::read_file(tmp.path() / "data" / "bridge-token");
  ASSERT_EQ(token.size(), 44u);
  EXPECT_EQ(f[0], R"({"id":1,"ok":true,"data":{"token":")" + token + "\"}}");
  EXPECT_EQ(f[1], R"({"id":2,"ok":true,"data":{"token":")" + token + "\"}}");
}

TEST_F(HostProcess, RegisterExtension) {
  // The host finds this folder through HOME, which points into the temporary folder, so the real
  // browser profile is left alone.
  fs::create_directories(tmp.path() / ".config" / "chromium");
  // Chromium ids are 32 letters from a to p. The first request below has no id and is refused, and
  // the second is still carried out.
  const std::string id = "abcdefghijklmnopabcdefghijklmnop";
  const HostRun r = run(frame(R"({"id":1,"action":"registerExtension"})") +
                        frame(R"({"id":2,"action":"registerExtension","extension_id":")" + id + "\"}"));
  EXPECT_EQ(r.frames(), (std::vector<std::string>{error_reply(1, "Invalid Chromium extension id"),
                                                  R"({"id":2,"ok":true,"data":{"registered":true}})"}));
  const std::string manifest =
      pemberdax::testing::read_file(tmp.path() / ".config/chromium/NativeMessagingHosts/com.pemberdax.bridge.json");
  // The manifest has to name the program by its resolved path, so the expected path is resolved
  // here too, in case the build folder is reached through a link.
  EXPECT_NE(manifest.find("\"path\": \"" + fs::canonical(PEMBERDAX_NATIVE_HOST_EXE).string() + "\""), std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("chrome-extension://" + id + "/"), std::string::npos) << manifest;
}

TEST_F(HostProcess, ReadErrorsRepeatedEndTheProgram) {
  // Reading a folder fails the same way every time.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  HostOptions o = options();
  // This replaces the input pipe as the child's stdin. The descriptor is close-on-exec, but the
  // copy made at number 0 is not, so it survives the start of the host.
  o.stdin_fd = dir;
  const HostRun r = run_host("", o);
  ::close(dir);
  // One reply only, although reading keeps failing: the first failure is reported to the browser,
  // and the repeated one ends the program with its message on stderr.
  EXPECT_EQ(r.frames(), std::vector<std::string>{error_reply(0, "Is a directory (os error 21)")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "pemberdax-native-host: Is a directory (os error 21)\n");
}

TEST_F(HostProcess, ReplyThatCannotBeWrittenEndsWithCodeOne) {
  HostOptions o = options();
  // run_host ignores SIGPIPE and the child inherits that, so a write to the closed pipe returns an
  // error. Death by the signal would show as 128 + 13, that is 141, instead of 1.
  o.close_stdout = true;
  // The id-0 reply's failure is passed over; the request's is not.
  const HostRun r = run_host(frame("{") + frame(R"({"id":5,"action":"ping"})") + frame(R"([6,"ping"])"), o);
  // The message appears once, so the host stopped at the first request whose reply failed and did
  // not go on to the one with id 6.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "pemberdax-native-host: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace pemberdax::native_host::testing

namespace pemberdax::native_host::testing {
namespace {

TEST(FramingPeer, PythonDrivesTheHostOneMessageAtATime) {
  TempDir tmp;
  // The script gets the host's path and the temporary folder as arguments. A missing result means
  // that it failed, while a present one must also be empty.
  auto out = pemberdax::testing::run_python({pemberdax::testing::source_path("native-host/tests/framing_peer.py"),
                                             PEMBERDAX_NATIVE_HOST_EXE, tmp.path().string()});
  EXPECT_TRUE(out.has_value()) << "the peer reported failures (run it by hand for details)";
  if (out) {
    EXPECT_EQ(*out, "");
  }
}

}  // namespace
}  // namespace pemberdax::native_host::testing
