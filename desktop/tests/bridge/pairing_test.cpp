/*
 * Follows a pairing through its life: started with an id and a poll secret, approved with a token,
 * then collected by one poll or dropped at the end of its time. All state sits in a PairingMap
 * that the free functions share, and its age is measured on a clock the tests move by hand. The
 * order start, approve, poll matters, since a poll before approval only reports "pending" and the
 * first one after it takes the token away. The last test runs approval, polling and sweeping on
 * separate threads against one map.
 */
#include "pemberdax/bridge/pairing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pemberdax/testing/random.hpp"

namespace pemberdax::bridge {
namespace {

using std::chrono::seconds;

// The clock must stay declared before the map, because members are built in order and the map is
// built from it. The fixed seed makes ids and secrets the same on every run.
struct PairingFixture : ::testing::Test {
  ManualMonotonicClock clock;
  PairingMap map{clock};
  SeededRandom random{7};
  int token_reads = 0;
  // Counts its calls, so a test can tell whether approval read the file's token at all.
  std::function<SecretString()> token_file = [this] {
    ++token_reads;
    return SecretString("file-token");
  };
};

// True for an empty string too, so callers check the length separately.
bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST_F(PairingFixture, StartPollApproveCollectOnce) {
  const auto start = start_pairing(map, random, "chrome-extension://abc");
  // Two hex digits a byte: 32 digits are a 16-byte id, and 64 are a 32-byte secret.
  EXPECT_EQ(start.pairing_id.size(), 32u);
  EXPECT_EQ(start.poll_secret.size(), 64u);
  EXPECT_TRUE(is_lower_hex(start.pairing_id) && is_lower_hex(start.poll_secret.view()));
  EXPECT_EQ(pairing_origin(map, start.pairing_id), "chrome-extension://abc");

  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(poll_pairing(map, start.pairing_id, start.poll_secret.view()).status, "pending");
  ASSERT_TRUE(approve_pairing(map, start.pairing_id, token_file));
  ASSERT_TRUE(approve_pairing(map, start.pairing_id, token_file));  // twice before the poll is fine
  const auto got = poll_pairing(map, start.pairing_id, start.poll_secret.view());
  EXPECT_EQ(got.status, "approved");
  ASSERT_TRUE(got.token);
  EXPECT_EQ(got.token->view(), "file-token");
  // The approved poll removed the pairing, so the same valid secret now gets the answer an old
  // pairing would, and a new approval finds nothing.
  EXPECT_EQ(poll_pairing(map, start.pairing_id, start.poll_secret.view()).status, "expired");
  EXPECT_EQ(approve_pairing(map, start.pairing_id, token_file).error().message(), "Pairing request not found");
}

TEST_F(PairingFixture, TheRunningServersTokenWinsOverTheFile) {
  map.set_server_token(SecretString("server-token"));
  const auto start = start_pairing(map, random, std::nullopt);
  ASSERT_TRUE(approve_pairing(map, start.pairing_id, token_file));
  // With a server token set, the callback is not even called.
  EXPECT_EQ(token_reads, 0);
  EXPECT_EQ(poll_pairing(map, start.pairing_id, start.poll_secret.view()).token->view(), "server-token");
}

TEST_F(PairingFixture, WrongSecretsLookLikeExpiryAndLeaveThePairing) {
  const auto start = start_pairing(map, random, std::nullopt);
  // Only the digits a to f change, which is enough to show that secrets are compared as exact text
  // and not as hex values.
  std::string upper(start.poll_secret.view());
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper_id = start.pairing_id;
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In turn: no secret, the wrong case, one character short, and an unrelated text. Each gets the
  // same answer, so a caller cannot tell a wrong secret from an expired pairing.
  for (std::optional<std::string_view> s :
       {std::optional<std::string_view>{}, std::optional<std::string_view>(upper),
        std::optional<std::string_view>(start.poll_secret.view().substr(1)), std::optional<std::string_view>("x")})
    EXPECT_EQ(poll_pairing(map, start.pairing_id, s).status, "expired");
  EXPECT_EQ(poll_pairing(map, upper_id, start.poll_secret.view()).status, "expired");
  EXPECT_EQ(poll_pairing(map, "unknown", start.poll_secret.view()).status, "expired");
  // The six failed polls above neither removed the pairing nor used it up.
  EXPECT_EQ(poll_pairing(map, start.pairing_id, start.poll_secret.view()).status, "pending");
}

TEST_F(PairingFixture, LivesExactlyOneHundredTwentySeconds) {
  // Three of the same age, one for each way to meet the limit: a is polled, b is approved just in
  // time, and c is approved too late.
  const auto a = start_pairing(map, random, std::nullopt);
  const auto b = start_pairing(map, random, std::nullopt);
  const auto c = start_pairing(map, random, std::nullopt);
  clock.advance(seconds(120));
  // At exactly 120 s a pairing is still alive, so the sweep must leave all three.
  purge_expired_pairings(map);
  EXPECT_EQ(pairing_count(map), 3u);
  EXPECT_EQ(poll_pairing(map, a.pairing_id, a.poll_secret.view()).status, "pending");
  EXPECT_TRUE(approve_pairing(map, b.pairing_id, token_file));
  clock.advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(poll_pairing(map, a.pairing_id, a.poll_secret.view()).status, "expired");
  // Approval at 120 s did not extend its life: the token goes uncollected.
  EXPECT_EQ(poll_pairing(map, b.pairing_id, b.poll_secret.view()).status, "expired");
  EXPECT_EQ(approve_pairing(map, c.pairing_id, token_file).error().message(), "Pairing request not found");
  // The count is zero although no sweep was called after the clock moved.
  EXPECT_EQ(pairing_count(map), 0u);
}

TEST(PairingSecret, QueryThenHeader) {
  using O = std::optional<std::string_view>;
  struct Case {
    O query, header;
    std::optional<std::string> want;
  };
  // A query with text left after trimming wins over the header: "  s1 " beside "h" gives "s1". A
  // blank query falls through to the header, which must be plain ASCII text, so a control
  // character or an accented letter there gives no secret.
  const Case cases[] = {
      {{}, {}, {}},
      {"  s1 ", "h", "s1"},
      {"   ", " h1\t", "h1"},
      {"", "h1", "h1"},
      {{}, "  ", {}},
      {{}, "h\x01", {}},
      {{}, "h\xc3\xa9", {}},
      {"\xc3\xa9", {}, "\xc3\xa9"},            // the query is decoded text: any characters
      {"\xe2\x80\x83s\xe2\x80\x83", {}, "s"},  // Unicode spaces trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(pairing_secret_header(c.query, c.header), c.want);
}

// Approval (command thread), polling (bridge workers) and the sweep all at
// once: every pairing ends either collected once or still waiting.
TEST(PairingConcurrency, ApprovePollAndSweepTogether) {
  ManualMonotonicClock clock;
  PairingMap map(clock);
  SeededRandom random(11);
  std::vector<PairingStart> starts;
  // Filled before any thread starts and only read afterwards, so the threads can share it without
  // a lock.
  for (int i = 0; i < 64; ++i) starts.push_back(start_pairing(map, random, std::nullopt));
  std::atomic<int> collected{0};
  std::atomic<bool> done{false};
  std::thread approver([&] {
    for (const auto& s : starts) (void)approve_pairing(map, s.pairing_id, [] { return SecretString("t"); });
  });
  // The clock stands still, so the sweep has nothing to drop; it is there to contend for the map.
  std::thread sweeper([&] {
    while (!done) purge_expired_pairings(map);
  });
  std::vector<std::thread> pollers;
  for (int t = 0; t < 4; ++t)
    pollers.emplace_back([&] {
      // The pollers may finish before the approver does, which is why some pairings can remain
      // uncollected.
      for (int round = 0; round < 50; ++round)
        for (const auto& s : starts)
          if (poll_pairing(map, s.pairing_id, s.poll_secret.view()).status == "approved") ++collected;
    });
  approver.join();
  for (auto& p : pollers) p.join();
  // Set only after the other threads have joined, so the sweeper runs beside them throughout;
  // without it the join below would never return.
  done = true;
  sweeper.join();
  // Every pairing has been approved by now, so one last poll collects each that is left.
  int left = 0;
  for (const auto& s : starts)
    if (poll_pairing(map, s.pairing_id, s.poll_secret.view()).status == "approved") ++left;
  // A token handed out twice would raise the sum above 64, and a lost pairing would lower it.
  EXPECT_EQ(collected.load() + left, 64);
}

}  // namespace
}  // namespace pemberdax::bridge
