/*
 * Builds reading errors in two steps: a found_ function renders the value that was met, and
 * invalid_type joins that text with what was expected. Byte readers then place the error through
 * Reader::fix, while value readers return it unplaced.
 */
#pragma once

// The message forms of record reading and the "found" part that names what
// was read instead.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pemberdax/json/error.hpp"
#include "pemberdax/json/value.hpp"

namespace pemberdax::json {

std::string found_null();
std::string found_bool(bool b);
std::string found_u64(std::uint64_t v);
std::string found_i64(std::int64_t v);
std::string found_f64(double v);
std::string found_number(const Number& n);
std::string found_string(std::string_view s);
inline std::string found_sequence() { return "sequence"; }
inline std::string found_map() { return "map"; }
std::string found_value(const Value& v);

JsonReadError invalid_type(std::string_view found, std::string_view expectation);
JsonReadError invalid_value(std::string_view found, std::string_view expectation);
// Record readers pass the zero-based field where the array ran out, so two items for three
// required fields give 2, or the full item count when there are too many.
JsonReadError invalid_length(std::size_t index, std::string_view expectation);
JsonReadError missing_field(std::string_view key);
JsonReadError duplicate_field(std::string_view key);
JsonReadError unknown_variant(std::string_view text, std::span<const std::string_view> names);

}  // namespace pemberdax::json
