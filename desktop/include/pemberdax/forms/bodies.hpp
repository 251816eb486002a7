#pragma once

// The JSON bodies of the loopback bridge's POST routes, and the one place
// that takes a body from the wire to a record:
//
//   1. the Content-Type must be application/json or application/*+json
//      (415 otherwise), judged before a single body byte is pulled;
//   2. the body is buffered, at most kMaxBodyBytes counted here (413 past
//      that; a broken stream is 400);
//   3. the route's parse operation reads the record (400 for a syntax
//      fault, 422 for well-formed JSON of the wrong shape).
// A refused body is answered in plain text with its own status, and the
// route's handler never runs.
//
// The pipeline knows no HTTP library: it takes the header's value and a
// body source that pushes the body's chunks into a sink. With cpp-httplib,
// register the route with a ContentReader handler (so the library has read
// nothing yet) and adapt it like this:
//
//   server.Post("/unlock", [&](const httplib::Request& req, httplib::Response& res,
//                              const httplib::ContentReader& content_reader) {
//     std::optional<std::string> type;
//     if (req.has_header("Content-Type")) type = req.get_header_value("Content-Type");
//     forms::BodySource source = [&](const forms::BodyChunkSink& sink) -> Result<void> {
//       bool refused = false;
//       const bool ok = content_reader([&](const char* data, std::size_t size) {
//         refused = !sink(std::string_view(data, size));
//         return !refused;
//       });
//       if (!ok && !refused) return fail("error reading a body from connection");
//       return {};
//     };
//     auto body = forms::read_json_body(type, source, forms::parse_unlock_request_json);
//     if (!body) {
//       res.status = body.error().status;
//       res.set_content(body.error().text, forms::kBodyRejectionContentType);
//       return;
//     }
//     ... the route's work with *body ...
//   });

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/json/codec.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/record.hpp"

namespace pemberdax::forms {

inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;

// The desktop's text readers (these bodies and the desktop's files) place a
// repeated key past the white space after it, where the engine's documents
// place it just past the key.
inline constexpr json::RepeatedKeyPlace kDesktopRepeatedKey = json::RepeatedKeyPlace::after_key_and_blanks;
inline constexpr std::string_view kBodyRejectionContentType = "text/plain; charset=utf-8";

// ---- the records ----

// An unsigned integer that messages call "usize".
struct Usize {
  std::uint64_t value = 0;
  constexpr Usize() = default;
  constexpr Usize(std::uint64_t v) : value(v) {}
  constexpr operator std::uint64_t() const { return value; }
  friend bool operator==(const Usize&, const Usize&) = default;
};

// Environment names to values; a name given twice keeps the later value.
struct ExtraEnv : std::map<std::string, std::string> {};

struct AgentRegisterRequest {
  std::string agent_name;
  friend bool operator==(const AgentRegisterRequest&, const AgentRegisterRequest&) = default;
};

struct UnlockRequest {
  SecretString password;
  friend bool operator==(const UnlockRequest&, const UnlockRequest&) = default;
};

struct RegisterExtensionRequest {
  std::string extension_id;
  friend bool operator==(const RegisterExtensionRequest&, const RegisterExtensionRequest&) = default;
};

// None means "not given" for the three optional texts.
struct SaveEntryRequest {
  std::string name;
  std::optional<std::string> username;
  std::optional<SecretString> password;
  std::optional<std::string> url;
  friend bool operator==(const SaveEntryRequest&, const SaveEntryRequest&) = default;
};

// Each value may be not given; the route fills the gaps and clamps.
struct GeneratePasswordQuery {
  std::optional<Usize> length;
  std::optional<bool> upper;
  std::optional<bool> lower;
  std::optional<bool> num;
  std::optional<bool> sym;
  std::optional<Usize> min_sym;
  friend bool operator==(const GeneratePasswordQuery&, const GeneratePasswordQuery&) = default;
};

struct McpRequestPayload {
  std::optional<std::string> entry_ref;
  std::optional<std::string> domain;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  ExtraEnv extra_env;
  friend bool operator==(const McpRequestPayload&, const McpRequestPayload&) = default;
};

// In JSON the request's keys stand beside "agent_id" in one object.
struct AgentRequestPayload {
  std::string agent_id;
  McpRequestPayload request;
  friend bool operator==(const AgentRequestPayload&, const AgentRequestPayload&) = default;
};

// ---- parsing ----

enum class JsonBodyErrorCategory : std::uint8_t { syntax, data };

struct JsonBodyError {
  JsonBodyErrorCategory category = JsonBodyErrorCategory::syntax;
  std::vector<json::PathSegment> path;  // outermost first
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  // "path: message at line L column C"; the path and its ": " are left out
  // when it is empty or only keyless positions ("agent_name", "[0]",
  // "extra_env.PATH", "extra_env.?").
  std::string text() const;
};

template <class T>
using BodyParse = std::expected<T, JsonBodyError>;

// Each takes the whole body; only its first JSON value is read, and
// whatever follows it is not looked at.
BodyParse<AgentRegisterRequest> parse_agent_register_request_json(std::string_view body);
BodyParse<UnlockRequest> parse_unlock_request_json(std::string_view body);
BodyParse<SaveEntryRequest> parse_save_entry_request_json(std::string_view body);
BodyParse<GeneratePasswordQuery> parse_generate_password_query_json(std::string_view body);
BodyParse<RegisterExtensionRequest> parse_register_extension_request_json(std::string_view body);
// These keep every member as a general value (127 levels at most, the
// object itself counted) and then take their keys from it.
BodyParse<McpRequestPayload> parse_mcp_request_payload_json(std::string_view body);
BodyParse<AgentRequestPayload> parse_agent_request_payload_json(std::string_view body);

// ---- the pipeline ----

enum class BodyRejectionKind : std::uint8_t {
  not_json_content_type,  // 415
  body_too_large,         // 413
  body_unreadable,        // 400
  json_malformed,         // 400
  json_wrong_shape,       // 422
};

struct BodyRejection {
  BodyRejectionKind kind = BodyRejectionKind::json_malformed;
  int status = 400;
  std::string text;  // sent as is, Content-Type kBodyRejectionContentType
};

// Takes one chunk of the body; false stops the source (the limit is past).
using BodyChunkSink = std::function<bool(std::string_view chunk)>;
// Pushes the body into the sink chunk by chunk until it ends or the sink
// says stop; an error's message is the stream's own text.
using BodySource = std::function<Result<void>(const BodyChunkSink& sink)>;

// The content-type rule; nullopt is a missing header.
bool is_json_content_type(std::optional<std::string_view> content_type);

// Steps 1 and 2: the checked, buffered body (wiped when released).
std::expected<SecretString, BodyRejection> buffer_json_body(std::optional<std::string_view> content_type,
                                                            const BodySource& source);
// Step 4: the answer to a parse fault.
BodyRejection reject_json_body(const JsonBodyError& error);

template <class T>
std::expected<T, BodyRejection> read_json_body(std::optional<std::string_view> content_type, const BodySource& source,
                                               BodyParse<T> (*parse)(std::string_view)) {
  auto body = buffer_json_body(content_type, source);
  if (!body) return std::unexpected(std::move(body.error()));
  auto record = parse(body->view());
  if (!record) return std::unexpected(reject_json_body(record.error()));
  return std::move(*record);
}

// The lenient form: any refusal counts as no body at all.
template <class T>
std::optional<T> read_optional_json_body(std::optional<std::string_view> content_type, const BodySource& source,
                                         BodyParse<T> (*parse)(std::string_view)) {
  auto r = read_json_body(content_type, source, parse);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A source over bytes already in memory (tests, the native host's relay).
BodySource body_from_text(std::string_view text);

}  // namespace pemberdax::forms

namespace pemberdax::json {

template <>
struct Codec<forms::Usize> {
  static constexpr std::string_view kExpect = "usize";
  static void write(std::string& out, forms::Usize v) { write_json_u64(out, v.value); }
  static Value to_value(forms::Usize v) { return Value::u64(v.value); }
  static Expected<forms::Usize> read(Reader& r) { return detail::read_integer<std::uint64_t>(r, kExpect); }
  static Expected<forms::Usize> from_value(Value&& v) {
    return detail::integer_from_value<std::uint64_t>(std::move(v), kExpect);
  }
};

template <>
struct Codec<forms::ExtraEnv> {
  static void write(std::string& out, const forms::ExtraEnv& v);
  static Value to_value(const forms::ExtraEnv& v);
  static Expected<forms::ExtraEnv> read(Reader& r);
  static Expected<forms::ExtraEnv> from_value(Value&& v);
};

template <>
struct RecordTraits<forms::AgentRegisterRequest> {
  using R = forms::AgentRegisterRequest;
  static constexpr std::string_view name = "AgentRegisterRequest";
  static constexpr auto fields = std::tuple{field("agent_name", &R::agent_name)};
};

template <>
struct RecordTraits<forms::UnlockRequest> {
  using R = forms::UnlockRequest;
  static constexpr std::string_view name = "UnlockRequest";
  static constexpr auto fields = std::tuple{field("password", &R::password)};
};

template <>
struct RecordTraits<forms::RegisterExtensionRequest> {
  using R = forms::RegisterExtensionRequest;
  static constexpr std::string_view name = "RegisterExtensionRequest";
  static constexpr auto fields = std::tuple{field("extension_id", &R::extension_id)};
};

template <>
struct RecordTraits<forms::SaveEntryRequest> {
  using R = forms::SaveEntryRequest;
  static constexpr std::string_view name = "SaveEntryRequest";
  static constexpr auto fields = std::tuple{
      field("name", &R::name),
      field("username", &R::username),
      field("password", &R::password),
      field("url", &R::url),
  };
};

template <>
struct RecordTraits<forms::GeneratePasswordQuery> {
  using R = forms::GeneratePasswordQuery;
  static constexpr std::string_view name = "GeneratePasswordQuery";
  static constexpr auto fields = std::tuple{
      field("length", &R::length), field("upper", &R::upper), field("lower", &R::lower),
      field("num", &R::num),       field("sym", &R::sym),     field("min_sym", &R::min_sym),
  };
};

template <>
struct RecordTraits<forms::McpRequestPayload> {
  using R = forms::McpRequestPayload;
  static constexpr std::string_view name = "McpRequestPayload";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field("entry_ref", &R::entry_ref),
      field("domain", &R::domain),
      field("command", &R::command),
      field("args", &R::args, empty_default),
      field("cwd", &R::cwd),
      field("extra_env", &R::extra_env, empty_default),
  };
};

}  // namespace pemberdax::json
