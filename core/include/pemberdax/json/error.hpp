#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"

namespace pemberdax::json {

// The fixed syntax failures of the byte reader, and `message` for the
// record-level ones (missing field, invalid type, ...) that carry a text.
enum class SyntaxCode : std::uint8_t {
  message,
  eof_while_parsing_list,
  eof_while_parsing_object,
  eof_while_parsing_string,
  eof_while_parsing_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character,
  key_must_be_a_string,
  lone_leading_surrogate,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit_exceeded,
};

std::string_view syntax_text(SyntaxCode code);

// The one error of every JSON reader. Line 0 means "no position": errors
// raised while reading a parsed value, or not yet placed by the byte reader.
class JsonReadError {
 public:
  JsonReadError() = default;
  JsonReadError(SyntaxCode code, std::uint64_t line, std::uint64_t column)
      : code_(code), line_(line), column_(column) {}
  static JsonReadError custom(std::string message) {
    JsonReadError e;
    e.code_ = SyntaxCode::message;
    e.message_ = std::move(message);
    return e;
  }

  SyntaxCode code() const { return code_; }
  std::uint64_t line() const { return line_; }
  std::uint64_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }
  void set_position(std::uint64_t line, std::uint64_t column) {
    line_ = line;
    column_ = column;
  }

  // The message without the position.
  std::string_view kind_text() const {
    return code_ == SyntaxCode::message ? std::string_view(message_) : syntax_text(code_);
  }
  // The message, followed by " at line L column C" when placed.
  std::string text() const;
  Error to_error() const { return Error(text(), ErrorKind::invalid_input); }

  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;

 private:
  SyntaxCode code_ = SyntaxCode::message;
  std::string message_;
  std::uint64_t line_ = 0;
  std::uint64_t column_ = 0;
};

template <class T>
using Expected = std::expected<T, JsonReadError>;

}  // namespace pemberdax::json
