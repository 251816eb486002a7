/*
 * Checks an event's name and hands its JSON payload to a sink. Every emitter ends in
 * emit_json_event: plain text is first written as a JSON string, and an event without data carries
 * null. A refused name comes back as an invalid_input error and the sink is not called.
 */
#include "pemberdax/app/events.hpp"

#include <fmt/format.h>

#include "pemberdax/json/writer.hpp"

namespace pemberdax::app {
namespace {

// Decodes one UTF-8 scalar at `i`; 0xFFFFFFFF when malformed.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
  // byte such as 0x80 gives 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    // Moves on even here, since the loop in is_valid_event_name relies on this call to advance.
    ++i;
    return 0xFFFFFFFF;
  }
  // The mask drops the length bits: for C3 A9, 0xC3 & 0x1F is 3, then (3 << 6) | 0x29 makes 0xE9.
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// Letters and digits outside ASCII: every scalar in the letter-like blocks
// counts; punctuation, symbols and spaces of the general blocks do not.
bool is_non_ascii_alnum(char32_t c) {
  if (c < 0xAA) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, symbols, arrows
  if (c >= 0x3000 && c <= 0x303F) return false;  // CJK punctuation
  if (c >= 0xFE30 && c <= 0xFE4F) return false;
  if (c >= 0xFF00 && c <= 0xFF0F) return false;
  if (c == 0xD7 || c == 0xF7 || (c >= 0xAB && c <= 0xBF && c != 0xB5 && c != 0xBA)) return false;
  // The upper bound also turns away the 0xFFFFFFFF that next_scalar returns.
  return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

}  // namespace

bool is_valid_event_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = next_scalar(name, i);
    const bool ascii_ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '/' || c == ':' || c == '_';
    if (!ascii_ok && !is_non_ascii_alnum(c)) return false;
  }
  return true;
}

Result<void> emit_json_event(EventSink& sink, std::string_view name, std::string payload_json) {
  if (!is_valid_event_name(name)) {
    return fail(fmt::format("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`: {}", name),
                ErrorKind::invalid_input);
  }
  sink.deliver(name, std::move(payload_json));
  return {};
}

Result<void> emit_str_event(EventSink& sink, std::string_view name, std::string_view text) {
  std::string payload;
  json::write_json_string(payload, text);
  return emit_json_event(sink, name, std::move(payload));
}

Result<void> emit_text_event(EventSink& sink, std::string text) { return emit_str_event(sink, "sync-error", text); }

Result<void> emit_unit_event(EventSink& sink, std::string_view name) { return emit_json_event(sink, name, "null"); }

}  // namespace pemberdax::app
