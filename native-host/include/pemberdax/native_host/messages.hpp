#pragma once

// What the extension asks (HostRequest) and what the host answers
// (HostReply), as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/json/value.hpp"

namespace pemberdax::native_host {

struct HostRequest {
  std::uint64_t id = 0;
  std::string action;
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<json::Value> body;  // null reads as absent
  std::optional<SecretString> token;
  std::optional<std::string> extension_id;
};

// A frame's bytes as one JSON value (strict, nesting at most 128); the
// error is the JSON reader's message.
Result<json::Value> read_message_value(std::string_view bytes);

// The object form (any order, unknown keys skipped) or the array form
// (table order, trailing elements may be left off, at most seven); the
// error is the conversion message without the "invalid request: " prefix.
Result<HostRequest> parse_host_request(json::Value&& value);

// The request in a frame's bytes: the JSON reader's message when they are
// not one JSON value, else "invalid request: " + the conversion message.
// Plain frames (ASCII, no escapes, shallow) go straight through the record
// reader; any other frame, and any frame it refuses, takes the value path
// above, so both accept the same frames and report the same texts.
Result<HostRequest> read_host_request(std::string_view bytes);

inline constexpr std::string_view kInvalidRequest = "invalid request: ";

// One reply: either data (ok) or an error text.
struct HostReply {
  std::uint64_t id = 0;
  Result<json::Value> outcome;
};

inline constexpr std::string_view kReplyTooLarge = "reply too large";

// The compact reply text: "id", "ok", then "data" or "error". A text that
// would pass the browser's limit becomes the "reply too large" error
// under the same id. `out` is cleared first; its capacity is reused.
void write_reply_text(std::string& out, const HostReply& reply);

}  // namespace pemberdax::native_host
