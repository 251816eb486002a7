#include "pemberdax/native_host/messages.hpp"

#include <tuple>

#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/record.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/native_host/framing.hpp"

namespace pemberdax::json {

// Every member after "action" may be left off the end of the array form.
template <>
struct RecordTraits<native_host::HostRequest> {
  using R = native_host::HostRequest;
  static constexpr std::string_view name = "HostRequest";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("action", &R::action),
      field("method", &R::method, empty_default),
      field("path", &R::path, empty_default),
      field("body", &R::body, empty_default),
      field("token", &R::token, empty_default),
      field("extension_id", &R::extension_id, empty_default),
  };
};

}  // namespace pemberdax::json

namespace pemberdax::native_host {

Result<json::Value> read_message_value(std::string_view bytes) {
  auto v = json::json_value_from_slice(bytes);
  if (!v) return std::unexpected(v.error().to_error());
  return std::move(*v);
}

Result<HostRequest> parse_host_request(json::Value&& value) {
  auto r = json::Record<HostRequest>::from_value(std::move(value));
  if (!r) return std::unexpected(r.error().to_error());
  return std::move(*r);
}

namespace {

// Frames on which the byte reader and the value reader cannot differ: every
// string is plain ASCII without escapes or control bytes (so no UTF-8 or
// escape rules apply, also inside skipped members, which the byte reader
// does not check), and nesting stays below the value reader's limit.
bool plain_frame(std::string_view bytes) {
  int depth = 0;
  bool in_string = false;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == '\\') return false;
    if (in_string) {
      if (c == '"')
        in_string = false;
      else if (c < 0x20)
        return false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= 100) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

Result<HostRequest> read_host_request(std::string_view bytes) {
  if (plain_frame(bytes)) {
    json::Reader r(bytes);
    auto rec = json::Record<HostRequest>::read(r);
    if (rec && r.end_document()) return std::move(*rec);
  }
  // Also for duplicate keys (the last one counts here) and for every error,
  // whose text depends on members being taken in key order.
  json::Value value = PDX_TRY(read_message_value(bytes));
  auto request = parse_host_request(std::move(value));
  if (!request) return std::unexpected(request.error().prefixed(kInvalidRequest));
  return request;
}

namespace {

void write_reply(std::string& out, std::uint64_t id, const json::Value* data, std::string_view error) {
  out.clear();
  bool first = true;
  out += '{';
  json::write_field_u64(out, first, "id", id);
  json::write_field_bool(out, first, "ok", data != nullptr);
  if (data) {
    json::write_json_map_entry(out, first, "data", *data);
  } else {
    json::write_field_str(out, first, "error", error);
  }
  out += '}';
}

}  // namespace

void write_reply_text(std::string& out, const HostReply& reply) {
  if (reply.outcome) {
    write_reply(out, reply.id, &*reply.outcome, {});
  } else {
    write_reply(out, reply.id, nullptr, reply.outcome.error().message());
  }
  if (out.size() > kMaxReplyBytes) {
    // The text may hold secrets of the answer; it goes no further.
    zeroize_string(out);
    write_reply(out, reply.id, nullptr, kReplyTooLarge);
  }
}

}  // namespace pemberdax::native_host
