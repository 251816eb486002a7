// Redaction by windows: every 8-byte run of a secret, in each stream and
// across the join of the two, replayed through real children and checked
// against a brute-force oracle over random cases.

#include <random>

#include "agent_fixture.hpp"
#include "pemberdax/agents/execution.hpp"
#include "pemberdax/agents/redaction.hpp"

namespace pemberdax::agents::testing {
namespace {

// No run of 8 bytes of `secret` is left in `text`.
std::optional<std::string> leaked_window(std::string_view text, std::string_view secret) {
  for (std::size_t at = 0; at + kSecretWindow <= secret.size(); ++at)
    if (text.find(secret.substr(at, kSecretWindow)) != std::string_view::npos)
      return std::string(secret.substr(at, kSecretWindow));
  return std::nullopt;
}

class WindowLeakTest : public AgentFixture {
 public:
  const std::string pw = "Zq7hT2windowsSecret_a9Lw0XpK";
  const std::string other = "a9Lw0XpKmoreOtherSecretBytes";  // begins with the end of pw
  void SetUp() override {
    ASSERT_EQ(pw.size(), 28u);
    unlock_entries({entry("GitHub", pw), entry("Other", other)});
  }
};

TEST_F(WindowLeakTest, PiecesOfASecretLeaveNoWindowInEitherStreamOrTheStatus) {
  struct Case {
    const char* name;
    std::string body, out, err;
  };
  const std::string note = "\n[output truncated at 8192 bytes]";
  // p FROM-TO prints those bytes of the password, o those of the other one.
  const std::string lib =
      "p() { printf %s \"$(printf %s \"$QUARN_PASSWORD\" | cut -c\"$1\")\"; }\n"
      "o() { printf %s \"$(printf %s \"$OTHER\" | cut -c\"$1\")\"; }\n"
      "x() { head -c \"$1\" /dev/zero | tr '\\000' x; }\n";
  const Case cases[] = {
      {"half on each stream", "p 1-14; p 15-28 >&2\n", "[REDACTED]", "[REDACTED]"},
      {"five bytes after the join", "p 1-23; p 24-28 >&2\n", "[REDACTED]", "[REDACTED]"},
      {"five bytes before the join", "p 1-5 >&2; p 6-28\n", "[REDACTED]", "[REDACTED]"},
      {"a prefix and a line break", "p 1-12; echo; echo next\n", "[REDACTED]\nnext\n", ""},
      {"a suffix", "echo \"end: $(p 15-28)\"\n", "end: [REDACTED]\n", ""},
      {"a middle window", "echo \"mid $(p 9-20) mid\" >&2\n", "", "mid [REDACTED] mid\n"},
      {"overlapping secrets", "echo \"$(p 15-28)$(o 9-20)!\"\n", "[REDACTED]!\n", ""},
      {"across a pipe read", "x 4090; echo \" $(p 1-12) yyy\"\n", std::string(4090, 'x') + " [REDACTED] yyy\n", ""},
      {"at the output cut", "x 8185; p 3-14; echo tail\n", std::string(8185, 'x') + "[REDACT" + note, ""},
  };
  for (const auto& c : cases) {
    const auto s = script("leak.sh", lib + c.body);
    auto p = payload(s.string(), {}, std::string("GitHub"));
    p.extra_env["OTHER"] = "quarn://personal/Other";
    auto id = create_agent_request(ctx(), filer(), std::move(p));
    ASSERT_TRUE(id) << c.name;
    auto r = approve_agent_request(ctx(), *id, false, digest(*id));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->stdout_text, c.out) << c.name;
    EXPECT_EQ(r->stderr_text, c.err) << c.name;
    const AgentRequestStatusView status = agent_request_status(ctx(), *id, RequestReader{true, std::nullopt});
    ASSERT_TRUE(status.result) << c.name;
    const std::string reply = execution_result_reply(*status.result);
    for (const auto& secret : {pw, other})
      for (const auto& text : {r->stdout_text, r->stderr_text, reply})
        EXPECT_EQ(leaked_window(text, secret), std::nullopt) << c.name;
  }
}

// ---- the oracle ----

// Marks by plain searches: every 8-byte piece of every secret and every
// whole value wherever string::find sees it; the end of each stream that
// begins a value; and whatever of those crosses the full concatenation of
// the two streams, either way round.
struct Known {
  std::string value;
  bool windowed;
};

void oracle_mark(const std::string& text, const std::vector<Known>& known, std::vector<char>& covered,
                 std::size_t must_cross = std::string::npos) {
  auto mark = [&](std::size_t at, std::size_t len) {
    if (must_cross != std::string::npos && !(at < must_cross && at + len > must_cross)) return;
    for (std::size_t i = at; i < at + len; ++i) covered[i] = 1;
  };
  for (const auto& k : known) {
    std::vector<std::string> pieces;
    if (k.windowed && k.value.size() >= 8)
      for (std::size_t j = 0; j + 8 <= k.value.size(); ++j) pieces.push_back(k.value.substr(j, 8));
    else
      pieces.push_back(k.value);
    for (const auto& piece : pieces)
      for (std::size_t hit = text.find(piece); hit != std::string::npos; hit = text.find(piece, hit + 1))
        mark(hit, piece.size());
  }
}

void oracle_tail(const std::string& text, const std::vector<Known>& known, std::vector<char>& covered) {
  std::size_t end = text.size();
  while (end > 0 && std::string_view(" \t\n\r\f").find(text[end - 1]) != std::string_view::npos) --end;
  for (const auto& k : known)
    for (std::size_t len = 4; len < k.value.size() && len <= end; ++len)
      if (text.compare(end - len, len, k.value, 0, len) == 0)
        for (std::size_t i = end - len; i < end; ++i) covered[i] = 1;
}

std::string oracle_emit(const std::string& text, const std::vector<char>& covered) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!covered[i])
      out += text[i];
    else if (i == 0 || !covered[i - 1])
      out += "[REDACTED]";
  }
  return out;
}

RedactedStreams oracle(const std::string& out, const std::string& err, const std::vector<Known>& known) {
  std::vector<char> co(out.size()), ce(err.size());
  oracle_mark(out, known, co);
  oracle_mark(err, known, ce);
  oracle_tail(out, known, co);
  oracle_tail(err, known, ce);
  for (const bool out_first : {true, false}) {
    const std::string& a = out_first ? out : err;
    const std::string& b = out_first ? err : out;
    std::vector<char> cj(a.size() + b.size());
    oracle_mark(a + b, known, cj, a.size());
    auto& ca = out_first ? co : ce;
    auto& cb = out_first ? ce : co;
    for (std::size_t i = 0; i < a.size(); ++i) ca[i] |= cj[i];
    for (std::size_t i = 0; i < b.size(); ++i) cb[i] |= cj[a.size() + i];
  }
  return {oracle_emit(out, co), oracle_emit(err, ce)};
}

TEST(RedactionWindowsTest, RandomCasesAgreeWithABruteForceOracle) {
  // Few letters, so pieces of secrets meet, overlap and repeat by chance;
  // none of the shape rules can fire on them.
  std::mt19937_64 rng(20261216);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto word = [&](std::size_t len, std::string_view alphabet) {
    std::string w;
    for (std::size_t i = 0; i < len; ++i) w += alphabet[below(alphabet.size())];
    return w;
  };
  std::size_t redacted_cases = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<Known> known;
    RedactionList list;
    for (std::size_t n = 1 + below(4); n > 0; --n) {
      Known k{word(1 + below(24), "abcd"), below(3) != 0};
      if (k.value.size() < kMinRedactedLength) continue;  // never listed
      k.windowed ? list.add(k.value) : list.add_whole(k.value);
      known.push_back(k);
    }
    auto stream = [&] {
      std::string s;
      for (std::size_t parts = below(6); parts > 0; --parts) {
        if (!known.empty() && below(2) == 0) {
          const std::string& v = known[below(known.size())].value;
          const std::size_t from = below(v.size()), len = 1 + below(v.size() - from);
          s += v.substr(from, len);
        } else {
          s += word(below(10), "abcde \n");
        }
      }
      return s;
    };
    const std::string out = stream(), err = stream();
    // The list keeps only what it redacts (3 bytes and more, one of each).
    std::vector<Known> listed;
    for (std::size_t i = 0; i < list.values().size(); ++i) listed.push_back({list.values()[i], list.is_windowed(i)});
    const RedactedStreams want = oracle(out, err, listed);
    const RedactedStreams got = redact_streams(out, err, list);
    ASSERT_EQ(got.out, want.out) << "out=" << out << " err=" << err;
    ASSERT_EQ(got.err, want.err) << "out=" << out << " err=" << err;
    if (got.out != out || got.err != err) ++redacted_cases;
  }
  // A positive control: the cases did hold secrets to take out.
  EXPECT_GT(redacted_cases, 500u);
}

TEST(RedactionWindowsTest, NamesAreTakenWholeAndSecretsByTheirWindows) {
  RedactionList list;
  list.add("s3cretPassw0rd!x");
  list.add_whole("https://github.com/login");
  list.add("abc12");  // a short secret: whole only
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"see https://github.com/about", "see https://github.com/about"},
      {"go https://github.com/login now", "go [REDACTED] now"},
      {"pw s3cretPa\nssw0rd!x", "pw [REDACTED]\n[REDACTED]"},
      {"pw s3cretP", "pw s3cretP"},  // 8 bytes needed away from a stream's end
      {"abc1 abc12 abc123", "abc1 [REDACTED] [REDACTED]3"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.text, list), c.want) << c.text;
  // The same value given as both is a secret.
  list.add("https://github.com/login");
  EXPECT_EQ(redact_secrets("see https://github.com/about", list), "see [REDACTED]about");
}

}  // namespace
}  // namespace pemberdax::agents::testing
