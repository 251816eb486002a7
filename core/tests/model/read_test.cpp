// The readers of JSON text: one table per record family (data/read_*.txt),
// run by one runner, and the cases a table line cannot hold (defaults built
// at the time of reading, nesting depth, extra keys).

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "case_table.hpp"
#include "pemberdax/model/json.hpp"
#include "test_support.hpp"

namespace pemberdax::model {
namespace {

using testing::text_verdict;
using Verdict = std::string (*)(std::string_view);

// Looks up a reader by the record name in a table line. Each text_verdict instance has the same
// signature whatever its record type, which lets one runner serve them all. A new type needs a row
// here before a table can name it.
const std::map<std::string, Verdict>& text_readers() {
  static const std::map<std::string, Verdict> readers = {
      {"Vault", text_verdict<Vault>},
      {"VaultInfo", text_verdict<VaultInfo>},
      {"VaultEntry", text_verdict<VaultEntry>},
      {"EntrySnapshot", text_verdict<EntrySnapshot>},
      {"IdentityFields", text_verdict<IdentityFields>},
      {"CausalStamp", text_verdict<CausalStamp>},
      {"SharePermissions", text_verdict<SharePermissions>},
      {"InboxItem", text_verdict<InboxItem>},
      {"RecipientKeyPin", text_verdict<RecipientKeyPin>},
      {"RecipientTrustDecision", text_verdict<RecipientTrustDecision>},
      {"UserKeyPair", text_verdict<UserKeyPair>},
      {"RetiredShareKey", text_verdict<RetiredShareKey>},
      {"EnvironmentVariable", text_verdict<EnvironmentVariable>},
      {"Environment", text_verdict<Environment>},
      {"SecurityFinding", text_verdict<SecurityFinding>},
      {"StoredPasskey", text_verdict<StoredPasskey>},
      {"AttachmentRef", text_verdict<AttachmentRef>},
      {"KdfParams", text_verdict<KdfParams>},
      {"EncryptedVaultContainer", text_verdict<EncryptedVaultContainer>},
      {"EnvironmentKind", text_verdict<EnvironmentKind>},
      {"SharedItemType", text_verdict<SharedItemType>},
      {"FindingType", text_verdict<FindingType>},
      {"FindingSeverity", text_verdict<FindingSeverity>},
  };
  return readers;
}

// The parameter is the file name of a table, so each table becomes a test of its own.
class ReadTable : public ::testing::TestWithParam<const char*> {};

TEST_P(ReadTable, EveryCase) {
  const auto cases = testing::load_table(GetParam());
  // Without this check a table that yields no cases would pass, because the loop would compare
  // nothing.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto it = text_readers().find(c.record);
    if (it == text_readers().end()) {
      // An unknown record name fails its own line and the loop goes on, so one bad line does not
      // hide the results of the others.
      ADD_FAILURE() << GetParam() << ":" << c.line_no << ": no reader " << c.record;
      continue;
    }
    // Only the first expected column is compared here, so each line needs at least one.
    EXPECT_EQ(it->second(c.input), c.expected[0]) << GetParam() << ":" << c.line_no << "\ninput: " << c.input;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ReadTable,
                         ::testing::Values("read_entries.txt", "read_vault.txt", "read_sharing.txt",
                                           "read_passkeys.txt", "read_environments.txt"),
                         [](const auto& info) {
                           std::string n = info.param;
                           // Test names may hold only letters, digits and underscores, so the
                           // extension has to go. In "read_entries.txt" the dot is at 12, and 12 -
                           // 5 = 7 characters from position 5 give "entries".
                           return n.substr(5, n.find('.') - 5);
                         });

// The inbox import reads entries from a parsed value; both routes must give
// the same records and, but for the documented differences, the same
// messages.
template <class T, Expected<T> (*FromValue)(Value)>
std::string value_verdict(std::string_view input) {
  auto parsed = json::json_value_from_slice(input);
  // The prefix separates text that is not JSON from a value that the record reader refuses, so a
  // table line shows which stage failed.
  if (!parsed) return "parse: " + parsed.error().text();
  // The reader takes the value by move, so parsed must not be used after this.
  auto v = FromValue(std::move(*parsed));
  if (!v) return v.error().text();
  return "ok " + to_json_text(*v);
}

TEST(ReadValueRoute, AgainstTheTextRoute) {
  // In each pair the text route comes first and the value route second, the order of the expected
  // columns in the table.
  const std::map<std::string, std::pair<Verdict, Verdict>> routes = {
      {"VaultEntry", {text_verdict<VaultEntry>, value_verdict<VaultEntry, vault_entry_from_json_value>}},
      {"EntrySnapshot", {text_verdict<EntrySnapshot>, value_verdict<EntrySnapshot, entry_snapshot_from_json_value>}},
      {"IdentityFields",
       {text_verdict<IdentityFields>, value_verdict<IdentityFields, identity_fields_from_json_value>}},
      {"SharePermissions",
       {text_verdict<SharePermissions>, value_verdict<SharePermissions, share_permissions_from_json_value>}},
      {"CausalStamp", {text_verdict<CausalStamp>, value_verdict<CausalStamp, causal_stamp_from_json_value>}},
  };
  const auto cases = testing::load_table("value_route.txt");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto it = routes.find(c.record);
    // Unlike the runner above, an unknown name ends this test at once, since the lines below
    // dereference the iterator.
    ASSERT_NE(it, routes.end()) << c.record;
    // Checked before the columns are indexed: a line with one column would otherwise be read past
    // its end.
    ASSERT_EQ(c.expected.size(), 2u) << "value_route.txt:" << c.line_no;
    EXPECT_EQ(it->second.first(c.input), c.expected[0]) << "text route, value_route.txt:" << c.line_no;
    EXPECT_EQ(it->second.second(c.input), c.expected[1]) << "value route, value_route.txt:" << c.line_no;
  }
}

TEST(ReadValueRoute, PrimitivesFromValues) {
  // The largest value fits neither a signed 64-bit integer nor a double exactly, so it shows that
  // the number stays unsigned all the way.
  EXPECT_EQ(*u64_from_json_value(Value::u64(18446744073709551615ULL)), 18446744073709551615ULL);
  // A negative integer has the right type but a wrong value, hence "invalid value"; the string
  // below is an "invalid type".
  EXPECT_EQ(u64_from_json_value(Value::i64(-1)).error().text(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(u64_from_json_value(Value("1")).error().text(), R"(invalid type: string "1", expected u64)");
  // A space may stand in place of the T, and the offset is removed: 10:00 at +02:00 is 08:00 UTC.
  EXPECT_EQ(*datetime_from_json_value(Value("2024-01-01 10:00:00+02:00")), testing::at("2024-01-01T08:00:00Z"));
  EXPECT_EQ(datetime_from_json_value(Value()).error().text(),
            "invalid type: null, expected an RFC 3339 formatted date and time string");
  // The shape is right but 2024 has no 30 February, so the message speaks of the date and not of
  // the type.
  EXPECT_EQ(datetime_from_json_value(Value("2024-02-30T00:00:00Z")).error().text(),
            "no possible date and time matching input");
  // Null means absent here, while the same null is an error for a date-time above.
  EXPECT_EQ(*option_string_from_json_value(Value()), std::nullopt);
  EXPECT_EQ(*option_string_from_json_value(Value("a")), "a");
  EXPECT_EQ(option_string_from_json_value(Value(json::Array{})).error().text(),
            "invalid type: sequence, expected a string");
  EXPECT_EQ(option_string_from_json_value(Value(json::Object{})).error().text(),
            "invalid type: map, expected a string");
  // The number is quoted with its fraction, `1.0`, which tells it from the integer 1 in a message.
  EXPECT_EQ(option_string_from_json_value(Value::f64(1.0)).error().text(),
            "invalid type: floating point `1.0`, expected a string");
}

TEST(ReadVault, AbsentVaultsGiveTheDefaultPersonalVaultOfTheTimeOfReading) {
  // The default vault takes its time from the clock, so the exact value is unknown. Readings on
  // both sides enclose it, provided the clock is not set back in between.
  const DateTime before = now_utc();
  auto v = vault_from_slice(R"({"entries":[]})");
  const DateTime after = now_utc();
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->vaults.size(), 1u);
  const VaultInfo& p = v->vaults[0];
  EXPECT_EQ(p.id, "personal");
  EXPECT_EQ(p.name, "Personal vault");
  EXPECT_EQ(p.kind, EnvironmentKind::personal);
  EXPECT_EQ(p.version, CausalStamp{});
  EXPECT_FALSE(p.deleted_at);
  EXPECT_LE(before, p.updated_at);
  EXPECT_LE(p.updated_at, after);
  EXPECT_TRUE(v->entries.empty());
  EXPECT_TRUE(v->stored_passkeys.empty());
  EXPECT_FALSE(v->sharing_keypair);

  // The array form fills position 0 the same way.
  auto a = vault_from_slice("[[],[]]");
  // Position 0 is the vault list and position 1 the entries. The array may stop there, and the
  // later fields take their defaults.
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->vaults.empty());  // a present list is used as it is
  auto b = vault_from_slice(R"({"vaults":[],"entries":[]})");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->vaults.empty());
}

// The nesting limit counts every level of the document: the vault object,
// the list, the record, and the extra value kept by a passkey; a value that
// a record passes over has no limit.
TEST(ReadVault, NestingLimitCountsRecordLevels) {
  // Puts depth nested arrays under the unknown key x of a passkey; depth 2 gives [[]]. The record
  // is otherwise complete, so only the nesting can make it fail.
  const auto passkey_with = [](int depth) {
    return R"({"entries":[],"stored_passkeys":[{"id":"p","relying_party_id":"r","credential_id":"c",)"
           R"("user_handle":"u","created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z","x":)" +
           std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']') +
           "}]}";
  };
  // vault, stored_passkeys and the passkey take 3 levels: 124 more fit.
  auto ok = vault_from_slice(passkey_with(124));
  // 3 + 124 = 127 levels are accepted, and one more, below, is refused.
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->stored_passkeys.size(), 1u);
  EXPECT_TRUE(ok->stored_passkeys[0].extra_fields.contains("x"));
  const std::string deep = passkey_with(125);
  // find() returns the index of the quote before x, 4 more reach the first bracket and 124 more
  // the 125th. Indexes start at 0 and columns at 1, which explains the + 1 in the expected
  // message.
  const std::size_t bracket = deep.find("\"x\":") + 4 + 124;  // the 125th bracket of the value
  EXPECT_EQ(vault_from_slice(deep).error().text(),
            "recursion limit exceeded at line 1 column " + std::to_string(bracket + 1));

  // The same depth under a key an entry passes over is accepted.
  const std::string skipped =
      R"({"entries":[{"id":"e","name":"n","category":"c","updated_at":"2024-01-01T00:00:00Z","x":)" +
      std::string(10000, '[') + std::string(10000, ']') + "}]}";
  auto s = vault_from_slice(skipped);
  ASSERT_TRUE(s) << s.error().text();
  // The entry itself is still read, so passing over the deep value leaves the reader at the right
  // place.
  EXPECT_EQ(s->entries.size(), 1u);
}

TEST(ReadVault, ExtraKeysAreKeptInKeyOrderLastOneWinning) {
  // The object is left open on purpose: each case below adds its own extra members and the closing
  // brace.
  const std::string head = R"({"id":"p","relying_party_id":"r","credential_id":"c","user_handle":"u",)"
                           R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z")";
  auto p =
      json::from_slice<StoredPasskey>(head + R"(,"b":1,"A":{"z":1,"a":[true,null],"z":2},"a":"x","b":2.5,"ID":"y"})");
  ASSERT_TRUE(p) << p.error().text();
  // Keys are sorted by byte value, so "A" and "ID" come before "a" and "b". The later value
  // replaces the earlier one at both levels: b goes from 1 to 2.5 and the inner z from 1 to 2.
  // "ID" is kept as an extra key because field names match by exact case.
  EXPECT_EQ(json::to_json_string(json::Value(p->extra_fields)),
            R"({"A":{"a":[true,null],"z":2},"ID":"y","a":"x","b":2.5})");
  // The record's own fields come first in a fixed order, with defaults for those the input left
  // out, such as "personal" and 0. The extra keys follow.
  EXPECT_EQ(to_json_text(*p),
            R"({"id":"p","vault_id":"personal","relying_party_id":"r","credential_id":"c","user_handle":"u",)"
            R"("user_name":null,"display_name":null,"private_key_material":null,"sign_count":0,)"
            R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z",)"
            R"("version":{"counter":0,"replica_id":""},"deleted_at":null,)"
            R"("A":{"a":[true,null],"z":2},"ID":"y","a":"x","b":2.5})");
  // Numbers keep their class: unsigned, negative, double.
  const std::string too_big = head + R"(,"n":[18446744073709551615,-9223372036854775808,-0,1e400]})";
  // 1e400 is beyond the largest double. The 0-based start of the number plus 5 is the 1-based
  // column of its last digit, where the error is reported.
  EXPECT_EQ(json::from_slice<StoredPasskey>(too_big).error().text(),
            "number out of range at line 1 column " + std::to_string(too_big.find("1e400") + 5));
  auto r = json::from_slice<StoredPasskey>(head + R"(,"n":[18446744073709551615,-9223372036854775808,-0,1E2]})");
  ASSERT_TRUE(r) << r.error().text();
  // Both integer limits come back exactly. -0 becomes the double -0.0 because an integer has no
  // negative zero, and the exponent alone makes 1E2 a double.
  EXPECT_EQ(json::to_json_string(*r->extra_fields.find("n")), "[18446744073709551615,-9223372036854775808,-0.0,100.0]");
}

TEST(ReadPieces, MatchersExpectationsAndEntryPoints) {
  EXPECT_EQ(*match_environment_kind("dev"), EnvironmentKind::dev);
  // Names match by exact case, and the message lists every accepted name.
  EXPECT_EQ(match_environment_kind("Dev").error().text(),
            "unknown variant `Dev`, expected one of `personal`, `work`, `dev`, `custom`");
  EXPECT_EQ(*match_finding_type("BreachedPassword"), FindingType::BreachedPassword);
  EXPECT_EQ(match_finding_severity("Info").error().text(),
            "unknown variant `Info`, expected one of `Critical`, `High`, `Medium`, `Low`");
  EXPECT_EQ(expecting<VaultEntry>(), "struct VaultEntry");
  EXPECT_EQ(expecting<EncryptedVaultContainer>(), "struct EncryptedVaultContainer");
  // The array form is described with its element count, which has to follow the number of fields
  // in the record.
  EXPECT_EQ(json::Record<EnvironmentVariable>::expecting_array(), "struct EnvironmentVariable with 3 elements");

  // The cost parameters inside a larger reply: the reader stops after them.
  json::Reader r(R"(  [65536, 3 ,4] , "rest")");
  // Reads from the current position and skips the leading spaces, but does not require the input
  // to end.
  auto kdf = deserialize_kdf_params_slice(r);
  ASSERT_TRUE(kdf) << kdf.error().text();
  EXPECT_EQ(*kdf, (KdfParams{65536, 3, 4}));
  // The position is just after the closing bracket: the space before the comma has not been
  // consumed.
  EXPECT_EQ(r.input().substr(r.position()), R"( , "rest")");

  // A reply body: one record, then only whitespace.
  EXPECT_TRUE(api_reply_from_slice<KdfParams>("{\"m_cost\":1,\"t_cost\":2,\"p_cost\":3}\r\n"));
  // The list takes columns 1 to 7, so the surplus bracket is at column 8.
  EXPECT_EQ(api_reply_from_slice<KdfParams>("[1,2,3]]").error().text(), "trailing characters at line 1 column 8");
  // The column is 0 because no character has been read.
  EXPECT_EQ(vault_from_slice("").error().text(), "EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace pemberdax::model
