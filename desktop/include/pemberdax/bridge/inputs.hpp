#pragma once

// Reading what a route needs from the request target (the query string and
// path parameters) and the replies every route answers with. The JSON body
// goes through the desktop forms' body pipeline.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemberdax/base/error.hpp"
#include "pemberdax/bridge/request.hpp"

namespace pemberdax::bridge {

// What the bridge sends back: status, content type and body.
struct BridgeReply {
  int status = 200;
  std::string content_type;  // empty: no body at all (the bare 404 and 405)
  std::string body;
  // The room a handler took for a large answer before making it, kept
  // until the answer has left; none: the server takes it for the body.
  std::shared_ptr<void> room;
  // The connection ends after this answer (a caller refused for want of
  // room gives its place back at once).
  bool close = false;
};

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

BridgeReply plain_reply(int status, std::string_view text);
inline BridgeReply plain_reply(const PlainRefusal& r) { return plain_reply(r.status, r.text); }
// `json` is compact JSON text already.
BridgeReply json_reply(std::string json, int status = 200);
// {"error":message} with the status.
BridgeReply error_reply(int status, std::string_view message);

// The status a route answers an operation's error with; the one place where
// statuses are chosen for errors. A kind that means the same on every route
// decides first (a locked vault 403, no signed-in account 409); then the
// status an error was made with for an answer (an input refusal, a bad
// extension id); a cloud server's status is the server's, never ours.
// Anything else gets the route's own status.
int error_status(const Error& e, int route_status) noexcept;
// {"error":message} with error_status.
BridgeReply error_reply(const Error& e, int route_status);
BridgeReply empty_reply(int status);

inline constexpr std::string_view kBadQueryPrefix = "Failed to deserialize query string: ";
inline constexpr std::string_view kBadPathPrefix = "Invalid URL: ";

// Form-urlencoded pairs: "&" between pairs, "=" between key and value ("" when
// missing), "+" as space, percent escapes decoded, bytes that are not UTF-8
// replaced by U+FFFD. Empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view query);

// The known keys of one query record, each looked up at most once.
// Failures carry the whole plain-text refusal (status 400).
class QueryFields {
 public:
  explicit QueryFields(std::string_view query) : pairs_(decode_form_pairs(query)) {}

  Result<std::optional<std::string>> text(std::string_view key) const;
  Result<std::optional<std::uint64_t>> u64(std::string_view key) const;
  Result<std::optional<bool>> boolean(std::string_view key) const;

 private:
  Result<std::optional<std::string_view>> raw(std::string_view key) const;
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// One percent-decoded path segment; "Invalid URL: Invalid UTF-8 in `name`"
// when the decoded bytes are not UTF-8.
Result<std::string> decode_path_parameter(std::string_view raw_segment, std::string_view name);

// The plain-text refusal of an input error (its status is kept in the
// error's status field, the text is the body).
BridgeReply input_refusal(const Error& e);

}  // namespace pemberdax::bridge
