#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/json/error.hpp"
#include "pemberdax/json/value.hpp"

namespace pemberdax::json {

// A number as the syntax classes it.
using ParsedNumber = Number;

// One step on the way from the document's top to a fault: a member's key,
// an array position, or a member whose key was not read whole yet.
struct PathSegment {
  enum class Kind : std::uint8_t { key, index, keyless };
  Kind kind = Kind::keyless;
  std::string key;
  std::size_t index = 0;
  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

// Where a repeated record key is reported: the engine's documents place it
// just past the key; the desktop's text readers (bridge bodies, desktop
// files) past the key and the white space after it.
enum class RepeatedKeyPlace : std::uint8_t { after_key, after_key_and_blanks };

// The strict byte reader: one per document. Holds the position, the scratch
// buffer for texts with escapes and the remaining nesting depth.
class Reader {
 public:
  static constexpr std::uint8_t kStartDepth = 128;

  // The scratch buffer starts on the heap, so no text is ever kept in the
  // reader object itself when it grows.
  explicit Reader(std::string_view input, RepeatedKeyPlace repeated_key = RepeatedKeyPlace::after_key)
      : input_(input), repeated_key_(repeated_key) {
    scratch_.reserve(64);
  }
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::string_view input() const { return input_; }
  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ >= input_.size(); }

  // Passes over the four whitespace bytes; returns the next byte or -1.
  int peek_ws() {
    while (pos_ < input_.size()) {
      const unsigned char c = static_cast<unsigned char>(input_[pos_]);
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        return c;
      }
    }
    return -1;
  }
  int peek() const { return pos_ < input_.size() ? static_cast<unsigned char>(input_[pos_]) : -1; }
  void eat() { ++pos_; }
  // Takes `n` bytes the caller has already looked at.
  void take(std::size_t n) { pos_ += n; }

  // Errors found by looking at a byte not yet taken count that byte.
  JsonReadError peek_error(SyntaxCode code) const;
  // Errors found after taking something count up to the last byte taken.
  JsonReadError error(SyntaxCode code) const;
  // Places an error that has no position yet at the current position.
  JsonReadError fix(JsonReadError e) const;
  // The duplicate-field error for a repeated key just read, placed by the
  // reader's rule.
  JsonReadError repeated_key(std::string_view key);

  // Depth for the inside of an array or object; call with the bracket not
  // yet taken (the limit error points at it).
  Expected<void> enter() {
    if (--depth_ == 0) return std::unexpected(peek_error(SyntaxCode::recursion_limit_exceeded));
    return {};
  }
  void leave() { ++depth_; }

  // Fault paths, for readers that report where a fault lies: once a list is
  // given, the record, list and value readers add one segment per level as
  // a failure passes up through them, innermost first. Nothing is recorded
  // on the success path, and nothing at all without a list.
  void record_fault_path(std::vector<PathSegment>* out) { fault_path_ = out; }
  void note_key(std::string_view key) {
    if (fault_path_ != nullptr) fault_path_->push_back({PathSegment::Kind::key, std::string(key), 0});
  }
  void note_index(std::size_t index) {
    if (fault_path_ != nullptr) fault_path_->push_back({PathSegment::Kind::index, {}, index});
  }
  void note_keyless() {
    if (fault_path_ != nullptr) fault_path_->push_back({PathSegment::Kind::keyless, {}, 0});
  }

  // After the first letter of true/false/null: the rest must follow.
  Expected<void> parse_ident(std::string_view rest);
  // After the opening quote: the decoded text, checked for UTF-8. The view
  // points into the input or the scratch buffer and lives until the next
  // text is read.
  Expected<std::string_view> parse_str();
  // After the opening quote: passes over a text (escapes checked, no UTF-8
  // check).
  Expected<void> ignore_str();
  // At the first digit; a leading minus was already taken when !positive.
  Expected<ParsedNumber> parse_number(bool positive);

  // Passes over one value of any kind without building it and without
  // recursion or nesting limit.
  Expected<void> skip_value();
  // From here on, values passed over are checked as a generic read checks
  // them (texts decoded and their UTF-8 checked, numbers in range, the
  // nesting limit), so that a typed read refuses every text the generic
  // reader refuses, however much of it names no field.
  void check_skipped() { check_skipped_ = true; }
  // For a key that names no field: ":" and its value.
  Expected<void> skip_member_value() {
    if (auto r = parse_colon(); !r) return r;
    return skip_value();
  }
  Expected<void> parse_colon();

  // Array and object stepping, as lists and records use them. `first` is
  // true until the first element or key has been seen.
  Expected<bool> has_next_element(bool& first);
  Expected<bool> has_next_key(bool& first);  // true: a key's quote is next
  Expected<void> end_seq();
  Expected<void> end_map();

  // The end-of-document rule: only whitespace may follow.
  Expected<void> end_document();

  // The invalid-type error for the value standing here (taken whole when it
  // is a literal, number or text), or the syntax error it raises.
  JsonReadError peek_invalid_type(std::string_view expectation);

 private:
  JsonReadError error_at(std::size_t index, SyntaxCode code) const;
  Expected<void> parse_escape(bool validate);
  Expected<std::uint16_t> decode_hex_escape();
  Expected<double> parse_double_token(std::size_t start, bool positive);
  Expected<void> ignore_number();
  // A text or number being passed over, checked or not by the rule above.
  Expected<void> pass_str();
  Expected<void> pass_number(bool positive);

  std::string_view input_;
  std::size_t pos_ = 0;
  // Unescaped texts (passwords among them): zeroed on regrowth and release.
  WipedText scratch_;
  std::uint8_t depth_ = kStartDepth;
  std::vector<PathSegment>* fault_path_ = nullptr;
  RepeatedKeyPlace repeated_key_ = RepeatedKeyPlace::after_key;
  bool check_skipped_ = false;
};

// Line and column of a byte index, as error positions count them.
void position_of_index(std::string_view input, std::size_t index, std::uint64_t& line, std::uint64_t& column);

// Reads one generic JSON value at the reader's position (objects ordered by
// key, the last of a repeated key kept), under the nesting limit.
Expected<Value> read_value(Reader& r);

// A whole document as a generic value; only whitespace may follow it.
Expected<Value> json_value_from_slice(std::string_view input);

// Passes over ":" and the value of a key that names no field.
inline Expected<void> skip_json_value_slice(Reader& r) { return r.skip_member_value(); }

}  // namespace pemberdax::json
