/*
 * Writes one session context and compares the exact JSON, which pins the field order, the
 * generations as quoted strings and the escaped quote.
 */
#include "pemberdax/forms/environment_args.hpp"

#include <gtest/gtest.h>

namespace pemberdax::forms {
namespace {

TEST(SessionContextWriter, GenerationsAsDigitTextsInFieldOrder) {
  std::string out;
  write_session_context({"3", "12", "a\"b@example.com", "https://x/"}, out);
  EXPECT_EQ(
      out,
      R"({"auth_generation":"3","plaintext_generation":"12","email":"a\"b@example.com","server_url":"https://x/"})");
}

}  // namespace
}  // namespace pemberdax::forms
