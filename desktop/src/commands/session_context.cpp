/*
 * Turns the session's state into the context a page carries, and later checks that a carried
 * context still fits. Both directions write the generation counters through the same decimal form,
 * so an unchanged state compares equal as text.
 */
#include "pemberdax/commands/session_context.hpp"

#include <charconv>

namespace pemberdax::commands {

namespace {

// Plain digits: no sign, no leading zeros, "0" for zero.
struct Decimal {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so to_chars cannot run
  // out of room and its error code needs no check. No terminator is written, which is why size is
  // kept.
  char digits[20];
  std::size_t size;
  explicit Decimal(std::uint64_t v) {
    auto r = std::to_chars(digits, digits + sizeof digits, v);
    size = static_cast<std::size_t>(r.ptr - digits);
  }
  // Points into this object. The temporaries used below live until the end of their full
  // expression, long enough to copy or compare, but a view must not be stored beyond that.
  std::string_view view() const { return {digits, size}; }
};

}  // namespace

Result<forms::SessionContext> current_session_context(const session::SessionState& state) {
  // Must come first: email and server_url are dereferenced below and are relied on only once a
  // cloud session exists.
  if (!state.has_cloud_session()) return fail(std::string(kCloudSessionNotAuthenticated), ErrorKind::not_authenticated);
  return forms::SessionContext{std::string(Decimal(state.auth_generation).view()),
                               std::string(Decimal(state.plaintext_generation).view()), *state.email,
                               *state.server_url};
}

Result<void> check_session_context(const forms::SessionContext& expected, const session::SessionState& state) {
  // The cloud session test leads the chain so that short-circuiting keeps the later dereferences
  // from running without one. Counters are compared as text, so with a counter at 7 only "7"
  // matches, not "07" or "+7".
  const bool same = state.has_cloud_session() && expected.auth_generation == Decimal(state.auth_generation).view() &&
                    expected.plaintext_generation == Decimal(state.plaintext_generation).view() &&
                    expected.email == *state.email && expected.server_url == *state.server_url;
  // One error covers every mismatch, including a sign-out, so the caller cannot tell which part
  // differed.
  if (!same) return fail(std::string(kSessionChanged), ErrorKind::invalid_input);
  return {};
}

}  // namespace pemberdax::commands
