/*
 * Checks how Secret Keys are generated, normalised and validated, and which master passwords are
 * accepted. Generated keys are fed back through the validator and the normaliser, so these must
 * agree on alphabet and layout. Hand-written tables fix the error texts and which rule is reported
 * first, and seeded random passwords then compare the policy with a second statement of it. Apart
 * from one pair of calls to the system random source, the inputs are fixed, so a failure repeats.
 */
#include "pemberdax/crypto/secret_key.hpp"

#include <gtest/gtest.h>

#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::crypto {
namespace {

using testing::error_of;

// These texts are compared in full, so rewording a message in the library means changing it here
// too.
constexpr std::string_view kLengthError = "Secret Key deve ter 40 caracteres (8 grupos de 5)";
constexpr std::string_view kCharError = "Secret Key contém caracteres inválidos";
constexpr std::string_view kShortPassword = "Master password must be at least 12 characters.";
constexpr std::string_view kWeakPassword =
    "Master password must include uppercase, lowercase, number, and symbol, or be a 20+ character passphrase.";

// A key is 8 groups of 5 symbols joined by 7 hyphens, 40 + 7 = 47 characters. None trails: the
// last index, 46, gives 47 % 6 = 5.
TEST(SecretKeyGeneration, DisplayFormInvariantsOverManySeeds) {
  for (std::uint64_t seed = 0; seed < 2000; ++seed) {
    SeededRandom rng(seed);
    const SecretString key = generate_secret_key_cmd(rng);
    const std::string_view k = key.view();
    ASSERT_EQ(k.size(), 47u) << k;
    for (std::size_t i = 0; i < k.size(); ++i) {
      if ((i + 1) % 6 == 0) {
        ASSERT_EQ(k[i], '-') << k;  // positions 6, 12, ..., 42 counting from 1
      } else {
        ASSERT_NE(kSecretKeyAlphabet.find(k[i]), std::string_view::npos) << k;
      }
    }
    ASSERT_TRUE(validate_secret_key(k)) << k;
    ASSERT_EQ(normalize_secret_key(k).size(), 40u);
  }
}

// 200 keys hold 8000 symbols, about 250 for each of 32, so a symbol that never turns up points to
// a broken mapping and not to chance.
TEST(SecretKeyGeneration, EverySymbolIsReachedAndTheSystemSourceDiffers) {
  std::string seen;
  SeededRandom rng(1);
  for (int i = 0; i < 200; ++i) seen += generate_secret_key_cmd(rng).view();
  for (char c : kSecretKeyAlphabet) EXPECT_NE(seen.find(c), std::string::npos) << c;
  EXPECT_NE(generate_secret_key_cmd().view(), generate_secret_key_cmd().view());
}

// 32 and 255 keep 0 and 31 in their low five bits, so they repeat 'A' and '9'. 8 gives 'J' and not
// 'I', because the alphabet leaves 'I' out after A to H take 0 to 7.
TEST(SecretKeyGeneration, LowFiveBitsPickTheSymbol) {
  const std::uint8_t group[] = {0, 31, 32, 255, 8};
  EXPECT_EQ(secret_key_group_to_string(group).view(), "A9A9J");
}

// Filtering alone keeps the case, as the lower-case results below show; the folding to capitals
// belongs to normalize_secret_key. Some literals are split because a hex escape would otherwise
// swallow a following 'b' or 'c' as another digit.
TEST(SecretKeyNormalisation, TypedFormsMeetInOne) {
  const std::string_view normal = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789ABCDEFGH";
  for (std::string_view typed : {
           "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH",
           "abcde-fghjk-lmnpq-rstuv-wxyz2-34567-89abc-defgh",
           "ABCDE FGHJK\tLMNPQ\nRSTUV\r\nWXYZ2 34567 89ABC DEFGH",
           " AB CDE-FG\xC2\xA0HJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH\xE3\x80\x80",
           "ABCDEFGHJKLMNPQRSTUVWXYZ23456789ABCDEFGH",
       }) {
    EXPECT_EQ(normalize_secret_key(typed).view(), normal) << typed;
    EXPECT_TRUE(validate_secret_key(typed)) << typed;
  }
  // Only hyphens and Unicode white space go; everything else stays.
  EXPECT_EQ(secret_key_filter_chars("a-b\xE2\x80\x83"
                                    "c\xC3\xA9_")
                .view(),
            "abc\xC3\xA9_");
  // A stray byte that is not UTF-8 is kept, never taken for white space.
  EXPECT_EQ(secret_key_filter_chars("a\x85"
                                    "b\xA0")
                .view(),
            "a\x85"
            "b\xA0");
}

// Length is counted in bytes after normalising: 38 symbols plus a two-byte letter make 40 and fail
// on characters, while "IIIII" is wrong in both ways and reports its length.
TEST(SecretKeyValidation, LengthBeforeCharacters) {
  const std::string valid39 = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789ABCDEFG";
  const struct {
    std::string typed;
    std::string_view error;
  } cases[] = {
      {"", kLengthError},
      {valid39, kLengthError},
      {valid39 + "HJ", kLengthError},
      {valid39 + "I", kCharError},
      {valid39 + "O", kCharError},
      {valid39 + "0", kCharError},
      {valid39 + "1", kCharError},
      {valid39.substr(0, 38) + "\xC3\x89", kCharError},  // 40 bytes, one of them not ASCII
      {valid39 + "H" + "\xC3\x89", kLengthError},
      {"IIIII", kLengthError},
      {valid39 + "_", kCharError},
  };
  for (const auto& c : cases) {
    const auto r = validate_secret_key(c.typed);
    EXPECT_EQ(error_of(r), c.error) << c.typed;
    // The page words every refused Secret Key by this kind alone.
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::secret_key_invalid) << c.typed;
    }
  }
}

// Length here counts characters, not bytes, unlike the Secret Key check. The 12 accented letters
// take 24 bytes, so a byte count would wrongly pass them as a passphrase of 20 or more.
TEST(MasterPasswordPolicy, Table) {
  const struct {
    std::string_view password;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {"", kShortPassword},
      {"Aa1!Aa1!Aa1", kShortPassword},         // 11 characters, all classes
      {"Aa1!Aa1!Aa1!", ""},                    // exactly 12
      {"aa1!aa1!aa1!aa", kWeakPassword},       // no upper-case letter
      {"AA1!AA1!AA1!AA", kWeakPassword},       // no lower-case letter
      {"Aab!Aab!Aab!Aa", kWeakPassword},       // no digit
      {"Aa12Aa12Aa12Aa", kWeakPassword},       // no symbol
      {"Aa1bAa1bAa1b ", ""},                   // the trailing space is the symbol
      {"abcdefghijklmnopqrst", ""},            // 20 lower-case letters: a passphrase
      {"abcdefghijklmnopqrs", kWeakPassword},  // 19
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       kWeakPassword},  // 12 accented letters count as symbols only
      {"Aa1\xC3\xA9"
       "bcdefgh",
       kShortPassword},  // 11 characters though 12 bytes
      {"Aa1\xC3\xA9"
       "bcdefghi",
       ""},                       // 12 characters, the accent is the symbol
      {"   Aa1!Aa1!Aa1   ", ""},  // no trimming
  };
  for (const auto& c : cases) {
    auto r = validate_master_password(c.password);
    // Acceptance maps to the empty text, so one comparison covers both outcomes.
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.password;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::password_too_weak) << c.password;
    }
  }
}

TEST(MasterPasswordPolicy, InvariantsOverSeededPasswords) {
  // Every accepted password is 12+ characters, and below 20 has all four classes.
  SeededRandom rng(99);
  // Indexes 0 to 6 are single bytes; the accented letter fills 7 and 8, so pick 7 appends both
  // bytes at once and the password stays valid UTF-8.
  const std::string_view pool = "aZ9!x Q\xC3\xA9";
  for (int i = 0; i < 3000; ++i) {
    std::uint8_t len_byte = 0;
    rng.fill(std::span(&len_byte, 1));
    std::string pw;
    // Gives 0 to 25 characters, which covers both sides of the limits at 12 and 20. The count
    // stays in characters even when an accented letter adds two bytes.
    std::size_t chars = len_byte % 26;
    bool lower = false, upper = false, digit = false, symbol = false;
    for (std::size_t j = 0; j < chars; ++j) {
      std::uint8_t pick = 0;
      rng.fill(std::span(&pick, 1));
      const int k = pick % 8;
      if (k == 7) {
        pw += "\xC3\xA9";
        symbol = true;
      } else {
        const char c = pool[k];
        pw += c;
        lower |= (c >= 'a' && c <= 'z');
        upper |= (c >= 'A' && c <= 'Z');
        digit |= (c >= '0' && c <= '9');
        // The space counts as a symbol like '!'. The cast matters because isalnum is undefined for
        // negative char values.
        symbol |= !std::isalnum(static_cast<unsigned char>(c));
      }
    }
    // States the policy independently of the library: 20 characters pass whatever they are, while
    // 12 to 19 need all four classes. For example, 19 characters without a digit must be refused.
    const bool expected = chars >= 20 || (chars >= 12 && lower && upper && digit && symbol);
    EXPECT_EQ(validate_master_password(pw).has_value(), expected) << pw;
  }
}

}  // namespace
}  // namespace pemberdax::crypto
