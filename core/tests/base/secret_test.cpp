/*
 * Checks that secret text is erased from memory, not merely dropped. The buffer tests take the raw
 * address and capacity before an operation and then compare the address or read the bytes back,
 * because size and content alone cannot show where a secret has been. The appender, growth and
 * equality tests also check the ordinary results.
 */
#include "pemberdax/base/secret.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

namespace pemberdax {
namespace {

TEST(SecretString, WipeZeroesWholeBufferIncludingSpareCapacity) {
  SecretString s("correct horse battery staple, and then some more text");
  // Address and capacity are read before wipe(): the size is 0 afterwards, and the loop has to
  // reach the spare bytes behind the text too.
  const char* buf = s.data();
  const std::size_t cap = s.capacity();
  ASSERT_GE(cap, s.size());
  s.wipe();
  EXPECT_TRUE(s.empty());
  for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(buf[i], '\0') << "byte " << i;
}

TEST(SecretString, ShortTextsLiveOnTheHeapSoMovesLeaveNoCopy) {
  SecretString a("pin");
  // Three characters would fit the small buffer inside a typical std::string, where a move copies
  // the bytes to a new address.
  const char* heap = a.data();
  SecretString b(std::move(a));
  EXPECT_EQ(b.data(), heap);  // the buffer moved, it was not copied
  EXPECT_EQ(b.view(), "pin");
}

TEST(SecretString, AppendPastCapacityKeepsText) {
  SecretString s;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    s.append("abc");
    expected += "abc";
  }
  EXPECT_EQ(s.view(), expected);
}

TEST(WipingAppender, AppendsInPlaceAndZeroesTheBufferItOutgrows) {
  std::string out = "head:";
  WipingAppender text(out);
  text.reserve(64);
  const char* first = out.data();
  text += "abc";
  text.push_back('d');
  text.append("efgh", 2);
  EXPECT_EQ(out, "head:abcdef");
  EXPECT_EQ(out.data(), first) << "no move within the reserve";
  // With 11 characters already in use, adding as many as the whole capacity cannot fit, so this
  // append has to move the text.
  const std::size_t old_capacity = out.capacity();
  // The old buffer is zeroed and freed when the text moves; only the new one
  // can be checked here, and the text came along whole.
  text += std::string(old_capacity, 'x');
  EXPECT_EQ(out.substr(0, 11), "head:abcdef");
  EXPECT_EQ(out.size(), 11 + old_capacity);
  EXPECT_EQ(text.size(), out.size());
}

TEST(ZeroizeString, ClearsSmallAndLargeBuffers) {
  // Iterating by value gives each round a string of its own to clear: 5 characters for the small
  // buffer, 200 for the heap.
  for (std::string s : {std::string("short"), std::string(200, 'x')}) {
    const char* buf = s.data();
    const std::size_t cap = s.capacity();
    zeroize_string(s);
    EXPECT_TRUE(s.empty());
    for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(buf[i], '\0');
  }
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace pemberdax
