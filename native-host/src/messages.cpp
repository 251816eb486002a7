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
