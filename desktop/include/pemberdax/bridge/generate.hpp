#pragma once

// The parameters of the password routes and how they become generator
// options: the length clamped into 4..128 (12 when absent), classes on by
// default, one symbol at least unless told otherwise.

#include <string_view>

#include "pemberdax/audit/password_generator.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/forms/bodies.hpp"

namespace pemberdax::bridge {

// From the query string: numbers as unsigned decimals, booleans exactly
// "true" or "false"; other keys ignored. The JSON body form is the forms'
// GeneratePasswordQuery reader.
Result<forms::GeneratePasswordQuery> read_generate_query(std::string_view query);

audit::PasswordOptions effective_password_options(const forms::GeneratePasswordQuery& p) noexcept;

}  // namespace pemberdax::bridge
