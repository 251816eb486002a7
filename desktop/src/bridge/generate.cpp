/*
 * Reads the password generator's options from a query string and then settles what was left out.
 * read_generate_query keeps absent fields absent and stops at the first malformed or repeated one;
 * effective_password_options cannot fail and supplies the defaults.
 */
#include "pemberdax/bridge/generate.hpp"

#include <algorithm>

#include "pemberdax/bridge/inputs.hpp"

namespace pemberdax::bridge {
namespace {
std::optional<forms::Usize> usize(std::optional<std::uint64_t> v) {
  if (!v) return std::nullopt;
  return forms::Usize(*v);
}
}  // namespace

Result<forms::GeneratePasswordQuery> read_generate_query(std::string_view query) {
  const QueryFields q(query);
  forms::GeneratePasswordQuery p;
  p.length = usize(PDX_TRY(q.u64("length")));
  p.upper = PDX_TRY(q.boolean("upper"));
  p.lower = PDX_TRY(q.boolean("lower"));
  p.num = PDX_TRY(q.boolean("num"));
  p.sym = PDX_TRY(q.boolean("sym"));
  p.min_sym = usize(PDX_TRY(q.u64("min_sym")));
  return p;
}

audit::PasswordOptions effective_password_options(const forms::GeneratePasswordQuery& p) noexcept {
  audit::PasswordOptions o;
  // A length outside the limits is moved to the nearest one, not refused.
  o.length =
      p.length ? std::clamp<std::uint64_t>(p.length->value, audit::kMinPasswordLength, audit::kMaxPasswordLength) : 12;
  o.upper = p.upper.value_or(true);
  o.lower = p.lower.value_or(true);
  o.num = p.num.value_or(true);
  o.sym = p.sym.value_or(true);
  o.min_sym = p.min_sym ? p.min_sym->value : 1;
  return o;
}

}  // namespace pemberdax::bridge
