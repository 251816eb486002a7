/*
 * Takes a request body from raw chunks to a typed record or a rejection with an HTTP status.
 * buffer_json_body checks the content type and gathers the chunks under a size limit, and the
 * parse functions read text into records. Plain records go straight through their codec, while the
 * two payload types first have their members gathered and are built from those. A fault in reading
 * becomes a JsonBodyError with path, line and column, which reject_json_body turns into a 400 or a
 * 422. The codec at the end reads and writes ExtraEnv as a JSON object of strings.
 */
#include "pemberdax/forms/bodies.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pemberdax/json/messages.hpp"
#include "pemberdax/json/writer.hpp"

namespace pemberdax::forms {

namespace {

constexpr std::string_view kAgentId = "agent_id";

JsonBodyError body_error(const json::JsonReadError& e, std::vector<json::PathSegment> path) {
  JsonBodyError out;
  // Only the message code counts as a data fault; every other code is a syntax fault.
  // reject_json_body later picks 422 or 400 by this category.
  out.category = e.code() == json::SyntaxCode::message ? JsonBodyErrorCategory::data : JsonBodyErrorCategory::syntax;
  std::reverse(path.begin(), path.end());  // noted innermost first
  out.path = std::move(path);
  out.message = std::string(e.kind_text());
  out.line = e.line();
  out.column = e.column();
  return out;
}

// One record with an object and an array form, its fault path kept.
template <class R>
BodyParse<R> parse_record(std::string_view body) {
  json::Reader r(body, kDesktopRepeatedKey);
  std::vector<json::PathSegment> path;
  // The reader keeps a pointer to path and adds segments as a fault unwinds, so path is moved out
  // only once the read has failed.
  r.record_fault_path(&path);
  auto rec = json::Codec<R>::read(r);
  if (!rec) return std::unexpected(body_error(rec.error(), std::move(path)));
  return std::move(*rec);
}

// The object of a request payload: "agent_id" read at once when asked for,
// every other member kept as a general value in text order.
struct KeptMembers {
  std::optional<std::string> agent_id;
  std::vector<json::Object::Member> members;
};

// Expects the opening brace to be eaten already and leaves the closing one to the caller's
// end_map. Repeats of a name other than agent_id are kept as they come and passed on to
// from_members.
json::Expected<void> read_payload_members(json::Reader& r, bool with_agent_id, KeptMembers& kept) {
  bool first = true;
  for (;;) {
    auto more = r.has_next_key(first);
    if (!more) {
      // No key is known at this point, so the path gets a keyless segment in place of a name.
      r.note_keyless();
      return std::unexpected(std::move(more.error()));
    }
    if (!*more) return {};
    r.eat();
    auto key = r.parse_str();
    if (!key) {
      r.note_keyless();
      return std::unexpected(std::move(key.error()));
    }
    // Copied because the name is still needed after the value has been read, either for note_key
    // or as the member's name.
    std::string k(*key);
    // Without with_agent_id, a member of this name is kept like the others.
    if (with_agent_id && k == kAgentId) {
      // Checked before the second value is read, so a repeat is reported even when that value is
      // itself malformed.
      if (kept.agent_id) return std::unexpected(r.repeated_key(kAgentId));
      // The lambda gives the try macro a scope to return from, so a fault in the colon or in the
      // value reaches the one place that notes the key.
      auto id = [&]() -> json::Expected<std::string> {
        PDX_JTRY_VOID(r.parse_colon());
        return json::Codec<std::string>::read(r);
      }();
      if (!id) {
        r.note_key(k);
        return std::unexpected(std::move(id.error()));
      }
      kept.agent_id = std::move(*id);
      continue;
    }
    auto value = [&]() -> json::Expected<json::Value> {
      PDX_JTRY_VOID(r.parse_colon());
      return json::read_value(r);
    }();
    if (!value) {
      r.note_key(k);
      return std::unexpected(std::move(value.error()));
    }
    kept.members.emplace_back(std::move(k), std::move(*value));
  }
}

template <class T>
BodyParse<T> parse_payload(std::string_view body, bool with_agent_id, std::string_view expecting) {
  json::Reader r(body, kDesktopRepeatedKey);
  std::vector<json::PathSegment> path;
  r.record_fault_path(&path);
  auto fault = [&](json::JsonReadError e) { return std::unexpected(body_error(e, std::move(path))); };
  const int c = r.peek_ws();
  if (c < 0) return fault(r.peek_error(json::SyntaxCode::eof_while_parsing_value));
  if (c != '{') return fault(r.peek_invalid_type(expecting));
  // Counts one level of nesting, which leave() gives back whether or not the members could be
  // read.
  if (auto depth = r.enter(); !depth) return fault(depth.error());
  r.eat();
  KeptMembers kept;
  // The outcome is looked at only after leave and end_map have run. When both the members and the
  // end fail, the members' fault is the one reported.
  auto members = read_payload_members(r, with_agent_id, kept);
  r.leave();
  auto end = r.end_map();
  if (!members) return fault(r.fix(members.error()));
  if (!end) return fault(end.error());

  // From here on the object is whole: faults have no path and stand just
  // past its closing brace.
  path.clear();
  // Comes before the other fields are checked, so a body that lacks both agent_id and another
  // required field is refused for agent_id.
  if (with_agent_id && !kept.agent_id) return fault(r.fix(json::missing_field(kAgentId)));
  auto request = json::Record<McpRequestPayload>::from_members(kept.members);
  if (!request) return fault(r.fix(request.error()));
  if constexpr (std::is_same_v<T, AgentRequestPayload>) {
    // Dereferencing agent_id relies on the check above, which runs only with with_agent_id set;
    // this type must therefore be parsed with that flag true.
    return AgentRequestPayload{std::move(*kept.agent_id), std::move(*request)};
  } else {
    return std::move(*request);
  }
}

// The characters HTTP allows in a token: ASCII letters, digits and a fixed set of marks.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  // The test for empty is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Changes ASCII letters only and so does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

BodyRejection rejection(BodyRejectionKind kind, int status, std::string text) {
  return {kind, status, std::move(text)};
}

}  // namespace

// Keys are joined with dots and indexes stand in brackets: key a, index 2, key b gives "a[2].b: "
// before the message. A keyless segment shows as "?", but a path made up of nothing else is left
// out altogether.
std::string JsonBodyError::text() const {
  std::string out;
  const bool shown = std::any_of(path.begin(), path.end(),
                                 [](const json::PathSegment& s) { return s.kind != json::PathSegment::Kind::keyless; });
  if (shown) {
    bool first = true;
    for (const json::PathSegment& s : path) {
      switch (s.kind) {
        case json::PathSegment::Kind::key:
          if (!first) out += '.';
          out += s.key;
          break;
        case json::PathSegment::Kind::index:
          out += fmt::format("[{}]", s.index);
          break;
        case json::PathSegment::Kind::keyless:
          if (!first) out += '.';
          out += '?';
          break;
      }
      first = false;
    }
    out += ": ";
  }
  out += fmt::format("{} at line {} column {}", message, line, column);
  return out;
}

BodyParse<AgentRegisterRequest> parse_agent_register_request_json(std::string_view body) {
  return parse_record<AgentRegisterRequest>(body);
}
BodyParse<UnlockRequest> parse_unlock_request_json(std::string_view body) { return parse_record<UnlockRequest>(body); }
BodyParse<SaveEntryRequest> parse_save_entry_request_json(std::string_view body) {
  return parse_record<SaveEntryRequest>(body);
}
BodyParse<GeneratePasswordQuery> parse_generate_password_query_json(std::string_view body) {
  return parse_record<GeneratePasswordQuery>(body);
}
BodyParse<RegisterExtensionRequest> parse_register_extension_request_json(std::string_view body) {
  return parse_record<RegisterExtensionRequest>(body);
}
BodyParse<McpRequestPayload> parse_mcp_request_payload_json(std::string_view body) {
  return parse_payload<McpRequestPayload>(body, false, "struct McpRequestPayload");
}
BodyParse<AgentRequestPayload> parse_agent_request_payload_json(std::string_view body) {
  return parse_payload<AgentRequestPayload>(body, true, "struct AgentRequestPayload");
}

// "Application/JSON; charset=utf-8" passes, since parameters are cut off and case is ignored, and
// so does "application/problem+json". "text/json" and a missing header do not.
bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  const std::string_view v = *content_type;
  // Looks at the whole value, so a control character other than tab, or a byte outside ASCII,
  // refuses it even inside a parameter.
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  const std::size_t semi = v.find(';');
  // With no semicolon, semi is npos and substr takes the whole value.
  const std::string_view essence = trim_ows(v.substr(0, semi));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  // A second slash would end up in the subtype and fail the token test there.
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  if (lower(type) != "application") return false;
  const std::string sub = lower(subtype);
  // The length test demands something before the suffix, so a bare "+json" is refused.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

std::expected<SecretString, BodyRejection> buffer_json_body(std::optional<std::string_view> content_type,
                                                            const BodySource& source) {
  if (!is_json_content_type(content_type)) {
    return std::unexpected(rejection(BodyRejectionKind::not_json_content_type, 415,
                                     "Expected request with `Content-Type: application/json`"));
  }
  SecretString body;
  // Kept apart from the source's result, because a source stopped by the sink may still report
  // success, as body_from_text does. It is therefore tested before pulled.
  bool too_large = false;
  auto pulled = source([&](std::string_view chunk) {
    // The subtraction cannot wrap: a chunk is appended only if it fits, so the size never passes
    // the limit. A body of exactly kMaxBodyBytes is accepted.
    if (chunk.size() > kMaxBodyBytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  if (too_large) {
    return std::unexpected(
        rejection(BodyRejectionKind::body_too_large, 413, "Failed to buffer the request body: length limit exceeded"));
  }
  if (!pulled) {
    return std::unexpected(rejection(BodyRejectionKind::body_unreadable, 400,
                                     "Failed to buffer the request body: " + pulled.error().message()));
  }
  return body;
}

BodyRejection reject_json_body(const JsonBodyError& error) {
  if (error.category == JsonBodyErrorCategory::syntax) {
    return rejection(BodyRejectionKind::json_malformed, 400,
                     "Failed to parse the request body as JSON: " + error.text());
  }
  return rejection(BodyRejectionKind::json_wrong_shape, 422,
                   "Failed to deserialize the JSON body into the target type: " + error.text());
}

// The returned source holds a view, not a copy, so the text must outlive it.
BodySource body_from_text(std::string_view text) {
  return [text](const BodyChunkSink& sink) -> Result<void> {
    // In pieces, as a connection delivers them.
    constexpr std::size_t kPiece = 64 * 1024;
    // A text of 150000 bytes arrives as 65536, 65536 and 18928. An empty text never calls the
    // sink.
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
      if (!sink(text.substr(at, kPiece))) break;
    }
    return {};
  };
}

}  // namespace pemberdax::forms

namespace pemberdax::json {

void Codec<forms::ExtraEnv>::write(std::string& out, const forms::ExtraEnv& v) {
  out += '{';
  bool first = true;
  for (const auto& [k, x] : v) write_field_str(out, first, k, x);
  out += '}';
}

Value Codec<forms::ExtraEnv>::to_value(const forms::ExtraEnv& v) {
  Object o;
  for (const auto& [k, x] : v) o.append_unsorted(k, Value(x));
  return Value(std::move(o));
}

// The whole value is read first and its shape checked after, so a syntax fault anywhere in it
// comes before a complaint about a type.
Expected<forms::ExtraEnv> Codec<forms::ExtraEnv>::read(Reader& r) { return from_value(PDX_JTRY(read_value(r))); }

Expected<forms::ExtraEnv> Codec<forms::ExtraEnv>::from_value(Value&& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(found_value(v), "a map"));
  forms::ExtraEnv env;
  for (auto& [k, x] : v.as_object()) {
    if (!x.is_string()) return std::unexpected(invalid_type(found_value(x), expect::string));
    // If a key comes twice, the later value stays. One value that is not a string refuses the
    // whole map.
    env.insert_or_assign(k, std::move(x.as_string()));
  }
  return env;
}

}  // namespace pemberdax::json
