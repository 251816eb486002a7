/*
 * Builds the bridge's replies and reads query strings and path segments. decode_form_pairs splits
 * and decodes form text; the QueryFields readers find a key through raw and convert its value. An
 * absent field comes back as an empty optional and a malformed one as an error with status 400.
 * error_status picks the HTTP status for an error, which error_reply sends as JSON and
 * input_refusal as plain text.
 */
#include "pemberdax/bridge/inputs.hpp"

#include <charconv>

#include "pemberdax/base/text.hpp"
#include "pemberdax/json/writer.hpp"

namespace pemberdax::bridge {
namespace {

Error query_error(std::string_view message) {
  return Error(std::string(kBadQueryPrefix).append(message), ErrorKind::invalid_input, 400);
}

}  // namespace

BridgeReply plain_reply(int status, std::string_view text) {
  return BridgeReply{status, std::string(kTextPlain), std::string(text), {}};
}

BridgeReply json_reply(std::string json, int status) {
  return BridgeReply{status, std::string(kApplicationJson), std::move(json), {}};
}

BridgeReply error_reply(int status, std::string_view message) {
  std::string body;
  body.reserve(128);
  body += "{\"error\":";
  // Adds the quotes and escapes the message, so any text keeps the body valid JSON.
  json::write_json_string(body, message);
  body += '}';
  return json_reply(std::move(body), status);
}

int error_status(const Error& e, int route_status) noexcept {
  switch (e.kind()) {
    case ErrorKind::locked:
      return 403;
    case ErrorKind::not_signed_in:
      return 409;
    // The cloud service's status is not the bridge's answer.
    case ErrorKind::http_status:
    case ErrorKind::login_refused:
    case ErrorKind::registration_refused:
      return route_status;
    default:
      // A status of 0 means that the error has none of its own, and the route's choice stands.
      return e.status() != 0 ? e.status() : route_status;
  }
}

BridgeReply error_reply(const Error& e, int route_status) {
  return error_reply(error_status(e, route_status), e.message());
}

BridgeReply empty_reply(int status) { return BridgeReply{status, {}, {}, {}}; }

BridgeReply input_refusal(const Error& e) { return plain_reply(error_status(e, 400), e.message()); }

std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // Runs once more when the text ends in '&'; that empty pair is skipped like the one in "a=1&&b",
  // which gives a with "1" and b with "".
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    if (!pair.empty()) {
      // Split before decoding, so an encoded "%26" or "%3D" stays part of the text. Only the first
      // '=' divides: "a=b=c" gives a with "b=c".
      const std::size_t eq = pair.find('=');
      std::string_view k = pair.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
      pairs.emplace_back(utf8_lossy(percent_decoded(k, true)), utf8_lossy(percent_decoded(v, true)));
    }
    start = amp + 1;
  }
  return pairs;
}

// A repeated key is an error even when both values agree. The view returned points into pairs_ and
// must not outlive it.
Result<std::optional<std::string_view>> QueryFields::raw(std::string_view key) const {
  std::optional<std::string_view> found;
  for (const auto& [k, v] : pairs_) {
    if (k != key) continue;
    if (found) return std::unexpected(query_error(std::string("duplicate field `").append(key).append("`")));
    found = v;
  }
  return found;
}

Result<std::optional<std::string>> QueryFields::text(std::string_view key) const {
  auto v = PDX_TRY(raw(key));
  if (!v) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(*v));
}

Result<std::optional<std::uint64_t>> QueryFields::u64(std::string_view key) const {
  auto v = PDX_TRY(raw(key));
  if (!v) return std::optional<std::uint64_t>{};
  if (v->empty()) return std::unexpected(query_error("cannot parse integer from empty string"));
  std::uint64_t out = 0;
  const char* first = v->data();
  const char* last = v->data() + v->size();
  if (*first == '+') ++first;  // an unsigned number may carry one plus sign
  // from_chars takes no sign for an unsigned number, so "-1" and "++1" fail below.
  auto [p, ec] = std::from_chars(first, last, out);
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(query_error("number too large to fit in target type"));
  // Digits must reach the end: "12x" stops at the x and is refused.
  if (ec != std::errc() || p != last || first == last)
    return std::unexpected(query_error("invalid digit found in string"));
  return std::optional<std::uint64_t>(out);
}

// Only the two exact lower-case words count; "1", "TRUE" and an empty value are errors.
Result<std::optional<bool>> QueryFields::boolean(std::string_view key) const {
  auto v = PDX_TRY(raw(key));
  if (!v) return std::optional<bool>{};
  if (*v == "true") return std::optional<bool>(true);
  if (*v == "false") return std::optional<bool>(false);
  return std::unexpected(query_error("provided string was not `true` or `false`"));
}

// Bad UTF-8 is refused here, whereas decode_form_pairs repairs it. The segment is already split
// off when it is decoded, so "%2F" becomes a slash inside the parameter.
Result<std::string> decode_path_parameter(std::string_view raw_segment, std::string_view name) {
  std::string decoded = percent_decoded(raw_segment);
  if (!is_valid_utf8(decoded))
    return fail(std::string(kBadPathPrefix).append("Invalid UTF-8 in `").append(name).append("`"),
                ErrorKind::invalid_input, 400);
  return decoded;
}

}  // namespace pemberdax::bridge
