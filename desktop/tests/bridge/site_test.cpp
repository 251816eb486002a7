#include "pemberdax/bridge/site.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pemberdax/bridge/entries.hpp"
#include "pemberdax/bridge/url.hpp"
#include "pemberdax/crypto/totp.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/session/entry_index.hpp"
#include "pemberdax/testing/clock.hpp"
#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/process.hpp"

namespace pemberdax::bridge {
namespace {

std::string describe(const std::optional<ParsedUrl>& u) {
  if (!u) return "fail";
  return u->scheme + "\t" + u->host + "\t" + ((u->has_username || u->has_password) ? "1" : "0") + "\t" +
         (u->path_is_root ? "1" : "0") + "\t" + (u->has_query ? "1" : "0") + "\t" + (u->has_fragment ? "1" : "0");
}

// Node's WHATWG URL parser is the oracle: every case must read the same.
TEST(WhatwgUrl, ReadsLikeNode) {
  if (access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
  const std::string cases_path = testing::data_path("url_cases.jsonl");
  const std::string cases = testing::read_file(cases_path);
  ASSERT_FALSE(cases.empty());
  const auto expected =
      testing::run_filter("/usr/bin/node " + testing::source_path("desktop/tests/bridge/whatwg_url_oracle.js"), cases);
  std::vector<std::string> inputs;
  std::size_t start = 0;
  while (start < cases.size()) {
    std::size_t nl = cases.find('\n', start);
    if (nl == std::string::npos) nl = cases.size();
    if (nl > start) {
      auto v = json::json_value_from_slice(std::string_view(cases).substr(start, nl - start));
      ASSERT_TRUE(v && v->is_string()) << cases.substr(start, nl - start);
      inputs.push_back(std::string(v->as_string()));
    }
    start = nl + 1;
  }
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(describe(parse_http_url(inputs[i])), expected[i]) << "input: " << inputs[i];
}

TEST(WhatwgUrl, Ipv6TextIsTheCompressedForm) {
  const std::pair<const char*, const char*> cases[] = {{"0:0:0:0:0:0:0:1", "::1"},
                                                       {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
                                                       {"1:0:0:0:2:0:0:3", "1::2:0:0:3"},
                                                       {"0:0:0:0:0:0:0:0", "::"},
                                                       {"ABCD:0:0:0:0:0:0:0", "abcd::"},
                                                       {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
                                                       {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"}};
  for (auto [in, out] : cases) {
    auto a = parse_ipv6(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(format_ipv6(*a), out) << in;
  }
}

struct SameSiteCase {
  const char* entry;
  const char* origin;
  bool same;
};

const SameSiteCase kSameSiteCases[] = {
    {"https://www.example.com/login", "https://example.com", true},
    {"https://accounts.example.co.uk/", "https://mail.example.co.uk", true},
    {"http://example.com/path?x=1#top", "https://example.com/", true},
    {"https://EXAMPLE.com.", "https://example.com", true},
    {"https://example.com", "https://example.org", false},
    {"https://example.com", "https://example.com/login", false},
    {"https://example.com", "https://example.com/?", false},
    {"https://example.com", "https://example.com#", false},
    {"https://example.com", "http://example.com", false},
    {"example.com", "https://example.com", false},
    {"https://user@example.com", "https://example.com", false},
    {"https://example.com", "https://user:pw@example.com", false},
    {"ftp://example.com", "https://example.com", false},
    {"http://localhost:8080/app", "http://localhost:3000", true},
    {"http://127.0.0.1:9000/", "http://127.0.0.1", true},
    {"https://192.168.1.10/admin", "https://192.168.1.10", true},
    {"http://192.168.1.10/admin", "http://192.168.1.10", false},
    {"https://[::1]:8443/", "http://[::1]", true},
    {"https://co.uk", "https://co.uk", false},
    {"https://intranet/x", "https://intranet", true},
    {"https://example.com", "", false},
    // The origin's dot segments resolve to "/", so it is still bare.
    {"https://example.com", "https://example.com/.", true},
    // Different labels in front of one suffix are different sites.
    {"https://a.example.co.uk", "https://b.co.uk", false},
    // Internationalised names meet in their ASCII form.
    {"https://www.m\xc3\xbcnchen.de/", "https://xn--mnchen-3ya.de", true},
    // An http origin on a public name never matches, even the same one.
    {"http://localhost.example.com", "http://localhost.example.com", false},
    {"https://example.com", "null", false},
    {"https://127.0.0.1", "https://127.0.0.2", false},
    // Addresses that read to other bytes than they are written in.
    {"https://WWW.EXAMPLE.COM/login", "https://example.com", true},
    {"https://ex%61mple.com/", "https://example.com", true},
    {"https://exa\tmple.com/", "https://example.com", true},
    {"https://\xef\xbd\x85xample.com/", "https://example.com", true},  // full-width e
    {"http://0x7f.1/", "http://127.0.0.1", true},
    {"https://example.com.evil.test/", "https://example.com", false},
    {"https://evil.test/?u=example.com", "https://example.com", false},
};

TEST(SiteMatching, IsSameSiteTable) {
  for (const auto& c : kSameSiteCases)
    EXPECT_EQ(is_same_site(c.entry, c.origin), c.same) << c.entry << " | " << c.origin;
}

// ---- the session's index against the plain walk ----

std::vector<model::VaultEntry> vault_of_urls(const std::vector<std::optional<std::string>>& urls) {
  std::vector<model::VaultEntry> entries;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    model::VaultEntry e;
    e.id = "e" + std::to_string(i);
    e.name = "entry " + std::to_string(i);
    e.category = "Login";
    e.password = "pw" + std::to_string(i);
    e.url = urls[i];
    entries.push_back(std::move(e));
  }
  return entries;
}

model::Vault vault_with(std::vector<model::VaultEntry> entries) {
  model::Vault v;
  v.entries = std::move(entries);
  return v;
}

std::vector<std::string> ids(const std::vector<BridgeEntryMetadata>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}
std::vector<std::string> ids(const std::vector<BridgeLoginEntry>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id + "|" + m.totp_code.value_or("-"));
  return out;
}

// Every selection through the index gives what the walk with the matcher
// gives, for each origin.
void expect_index_agrees(const std::vector<model::VaultEntry>& entries, const std::vector<std::string>& origins) {
  session::HeldVault held;
  held.emplace(vault_with(entries));
  session::EntryIndex index;
  const session::EntryIndex& by_site = index.of(held, &registrable_domain);
  const testing::FixedClock clock(from_unix_seconds(1'800'000'000));
  // And the whole listings, without an origin.
  static const session::EntryIndex kNone;
  EXPECT_EQ(metadata_listing_json(entries, kNone, std::nullopt, MetadataSelection::logins, 1 << 16),
            entry_metadata_json(collect_matching_logins(entries, std::nullopt)));
  EXPECT_EQ(metadata_listing_json(entries, kNone, std::nullopt, MetadataSelection::with_password, 0),
            entry_metadata_json(collect_mcp_logins(entries, std::nullopt)));
  for (const std::string& o : origins) {
    EXPECT_EQ(ids(collect_matching_logins(entries, by_site, o)), ids(collect_matching_logins(entries, o))) << o;
    EXPECT_EQ(ids(collect_mcp_logins(entries, by_site, o)), ids(collect_mcp_logins(entries, o))) << o;
    // The listings written straight from the entries are the views' JSON.
    EXPECT_EQ(metadata_listing_json(entries, by_site, o, MetadataSelection::logins, 0),
              entry_metadata_json(collect_matching_logins(entries, o)))
        << o;
    EXPECT_EQ(metadata_listing_json(entries, by_site, o, MetadataSelection::with_password, 64),
              entry_metadata_json(collect_mcp_logins(entries, o)))
        << o;
    EXPECT_EQ(ids(login_views(copy_bridge_logins(entries, by_site, o, clock), clock)),
              ids(collect_bridge_login_entries(entries, o, clock)))
        << o;
  }
}

TEST(SiteIndex, AgreesWithTheMatcherOnTheSameSiteTable) {
  std::vector<std::optional<std::string>> urls;
  std::vector<std::string> origins;
  for (const auto& c : kSameSiteCases) {
    urls.emplace_back(c.entry);
    origins.emplace_back(c.origin);
  }
  const auto entries = vault_of_urls(urls);
  // The table's own verdicts through the index.
  session::HeldVault held;
  held.emplace(vault_with(entries));
  session::EntryIndex index;
  const auto& by_site = index.of(held, &registrable_domain);
  for (std::size_t i = 0; i < std::size(kSameSiteCases); ++i) {
    const auto found = ids(collect_matching_logins(entries, by_site, origins[i]));
    EXPECT_EQ(std::find(found.begin(), found.end(), entries[i].id) != found.end(), kSameSiteCases[i].same)
        << kSameSiteCases[i].entry << " | " << kSameSiteCases[i].origin;
  }
  expect_index_agrees(entries, origins);
}

// Seeded random vaults: names with subdomains, public suffixes and their
// wildcard and exception rules, internationalised names in both forms, IP
// addresses in several spellings, ports, user information, odd schemes,
// escapes and blanks; deleted entries, other categories, blank passwords.
TEST(SiteIndex, AgreesWithTheMatcherOnRandomVaults) {
  const std::vector<std::string> hosts = {"example.com",
                                          "www.example.com",
                                          "login.example.com",
                                          "a.b.example.com",
                                          "EXAMPLE.com",
                                          "example.com.",
                                          "example.org",
                                          "example.co.uk",
                                          "mail.example.co.uk",
                                          "co.uk",
                                          "uk",
                                          "com",
                                          "foo.github.io",
                                          "github.io",
                                          "bar.foo.github.io",
                                          "www.ck",
                                          "a.b.ck",
                                          "b.ck",
                                          "kawasaki.jp",
                                          "city.kawasaki.jp",
                                          "x.y.kawasaki.jp",
                                          "m\xc3\xbcnchen.de",
                                          "www.m\xc3\xbcnchen.de",
                                          "xn--mnchen-3ya.de",
                                          "WWW.XN--MNCHEN-3YA.DE",
                                          "\xef\xbd\x85xample.com",
                                          "ex%61mple.com",
                                          "exa\tmple.com",
                                          "example.com.evil.test",
                                          "evil.test",
                                          "localhost",
                                          "LOCALHOST.",
                                          "intranet",
                                          "127.0.0.1",
                                          "127.0.0.2",
                                          "0x7f.1",
                                          "2130706433",
                                          "192.168.1.10",
                                          "[::1]",
                                          "[0:0::1]",
                                          "[2001:db8::1]",
                                          "a.b.unknowntld",
                                          "b.unknowntld",
                                          "xn--fiqs8s",
                                          "\xe4\xb8\xad\xe5\x9b\xbd",
                                          "example.xn--fiqs8s",
                                          "example.\xe4\xb8\xad\xe5\x9b\xbd",
                                          "",
                                          "."};
  const std::vector<std::string> schemes = {"https://", "http://", "HTTPS://", "ftp://", "", "https:\\\\", " https://"};
  const std::vector<std::string> ports = {"", ":8080", ":443", ":0", ":99999"};
  const std::vector<std::string> users = {"", "", "", "user@", "u:p@"};
  const std::vector<std::string> tails = {"", "/", "/login", "/?", "?x=1", "#top", "/a/../", "/.", "  "};
  std::mt19937_64 rng(20240611);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  for (int round = 0; round < 8; ++round) {
    std::vector<std::optional<std::string>> urls;
    for (int i = 0; i < 400; ++i) {
      if (rng() % 20 == 0) {
        urls.emplace_back(std::nullopt);
      } else {
        urls.emplace_back(pick(schemes) + pick(users) + pick(hosts) + pick(ports) + pick(tails));
      }
    }
    auto entries = vault_of_urls(urls);
    for (auto& e : entries) {
      switch (rng() % 10) {
        case 0:
          e.deleted_at = from_unix_seconds(1);
          break;
        case 1:
          e.category = rng() % 2 ? "Card" : "login";
          break;
        case 2:
          e.password = rng() % 2 ? std::optional<std::string>() : std::optional<std::string>(" \t");
          break;
        case 3:
          e.totp_secret = rng() % 2 ? "JBSWY3DPEHPK3PXP" : "not base32!";
          break;
        default:
          break;
      }
    }
    std::vector<std::string> origins;
    for (int i = 0; i < 150; ++i)
      origins.push_back(pick(schemes) + pick(users) + pick(hosts) + pick(ports) + pick(tails));
    expect_index_agrees(entries, origins);
  }
}

// The codes the index keeps are RFC 6238's (its SHA-1 secret in base32),
// change with the 30-second step, and follow a new vault's secrets.
TEST(SiteIndex, KeptCodesFollowTheStepAndTheVault) {
  auto entries = vault_of_urls({"https://example.com/login", "https://example.com"});
  entries[0].totp_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  entries[1].totp_secret = "not base32!";
  session::HeldVault held;
  held.emplace(vault_with(entries));
  session::EntryIndex index;
  testing::FixedClock clock(from_unix_seconds(59));
  auto codes = [&] {
    const auto& by_site = index.of(held, &registrable_domain);
    return ids(login_views(copy_bridge_logins(held->entries, by_site, "https://example.com", clock), clock));
  };
  const struct {
    std::int64_t at;
    const char* first;
  } steps[] = {{59, "e0|287082"},         {59, "e0|287082"},         {1111111109, "e0|081804"},
               {1111111111, "e0|050471"}, {1234567890, "e0|005924"}, {59, "e0|287082"}};
  for (const auto& step : steps) {
    clock.set(from_unix_seconds(step.at));
    EXPECT_EQ(codes(), (std::vector<std::string>{step.first, "e1|-"})) << step.at;
  }
  auto changed = held->entries;
  changed[0].totp_secret = "JBSWY3DPEHPK3PXP";
  changed[1].totp_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  held = vault_with(changed);
  const std::string other = crypto::generate_totp_code("JBSWY3DPEHPK3PXP", 59)->code;
  EXPECT_EQ(codes(), (std::vector<std::string>{"e0|" + other, "e1|287082"}));
}

TEST(SiteIndex, FollowsEveryNewVaultAndForgetsOnClear) {
  session::HeldVault held;
  held.emplace(vault_with(vault_of_urls({"https://a.example.com"})));
  session::EntryIndex index;
  EXPECT_EQ(index.of(held, &registrable_domain).find("example.com").size(), 1u);
  held = vault_with(vault_of_urls({"https://other.test", "https://b.example.com", "https://example.com"}));
  const auto& again = index.of(held, &registrable_domain);
  EXPECT_EQ(std::vector<std::size_t>(again.find("example.com").begin(), again.find("example.com").end()),
            (std::vector<std::size_t>{1, 2}));
  index.clear();
  EXPECT_TRUE(index.find("example.com").empty());
  EXPECT_EQ(index.of(held, &registrable_domain).find("other.test").size(), 1u);
}

TEST(SiteMatching, RegistrableDomainTable) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://www.mail.example.co.uk/x", "example.co.uk"},
      {"https://example.com", "example.com"},
      {"https://co.uk", std::nullopt},
      {"https://com", "com"},
      {"https://localhost", "localhost"},
      {"http://127.0.0.1:9000/", "127.0.0.1"},
      {"http://[::1]/", "::1"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"https://example.com...", "example.com"},
      {"https://a.b.unknowntld", "b.unknowntld"},
      {"example.com", std::nullopt},
      {"https://user@example.com", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(registrable_domain(in), want) << in;
}

}  // namespace
}  // namespace pemberdax::bridge

namespace pemberdax::bridge {
namespace {

// Debian's publicsuffix2 over the system list is the second opinion on
// registrable domains: wildcard and exception rules and a sample of the rest.
TEST(SiteMatching, RegistrableDomainLikePythonPublicSuffix) {
  auto out = testing::run_python({testing::source_path("desktop/tests/bridge/psl_oracle.py")});
  if (!out) GTEST_SKIP() << "python3-publicsuffix2 is not installed";
  std::size_t checked = 0;
  std::size_t start = 0;
  while (start < out->size()) {
    std::size_t nl = out->find('\n', start);
    if (nl == std::string::npos) nl = out->size();
    const std::string line = out->substr(start, nl - start);
    start = nl + 1;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string host = line.substr(0, tab), want = line.substr(tab + 1);
    const auto got = registrable_domain("https://" + host + "/");
    EXPECT_EQ(got.value_or("-"), want) << host;
    ++checked;
  }
  EXPECT_GT(checked, 100u);
}

}  // namespace
}  // namespace pemberdax::bridge
