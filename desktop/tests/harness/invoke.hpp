#pragma once

// The harness's /invoke call, apart from its HTTP server so that a test can
// drive it as the page does: the request body in, the status and the
// envelope out. Every buffer that holds the arguments or the reply is one
// whose released blocks are zeroed, and the caller's copy is too.

#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/app/command_handler.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/model/wipe.hpp"

namespace pemberdax::harness {

struct InvokeReply {
  int status = 200;
  WipedText body;
  InvokeReply() { body.reserve(32); }  // never inside the object
  ~InvokeReply() { secure_wipe(body.data(), body.capacity()); }
  InvokeReply(InvokeReply&&) noexcept = default;
  InvokeReply& operator=(InvokeReply&&) noexcept = default;
};

inline InvokeReply error_reply(int status, std::string_view text, ErrorKind kind = ErrorKind::invalid_input) {
  app::CommandAnswer a;
  a.kind = kind;
  json::write_json_string(a.json, text);
  InvokeReply r;
  r.status = status;
  app::append_reply_envelope(r.body, a);
  return r;
}

inline InvokeReply answer_call(const app::CommandHandler& handler, std::string_view name, std::string_view args) {
  auto answer = handler(name, args, false);
  if (!answer) return error_reply(200, commands::command_not_found_text(name), ErrorKind::not_found);
  InvokeReply r;
  app::append_reply_envelope(r.body, *answer);
  return r;
}

// The name and the argument text of a well-formed call, found without building
// a tree of the arguments: they reach the command as the page wrote them, as
// the shell hands them over. Anything else (a repeated or missing member, a
// syntax error) is left to the full reading below and its error texts.
struct CallSlices {
  std::string name;
  std::string_view args = "{}";
};

inline std::optional<CallSlices> call_slices(std::string_view body) {
  json::Reader r(body);
  if (r.peek_ws() != '{') return std::nullopt;
  r.eat();
  CallSlices call;
  bool named = false;
  bool argued = false;
  for (bool first = true;;) {
    auto more = r.has_next_key(first);
    if (!more) return std::nullopt;
    if (!*more) break;
    r.eat();
    auto key = r.parse_str();
    if (!key) return std::nullopt;
    const bool is_name = *key == "name";
    const bool is_args = *key == "args";
    if (!r.parse_colon()) return std::nullopt;
    if (is_name) {
      if (named || r.peek_ws() != '"') return std::nullopt;
      r.eat();
      auto text = r.parse_str();
      if (!text) return std::nullopt;
      call.name = *text;
      named = true;
    } else {
      if (is_args && argued) return std::nullopt;
      r.peek_ws();
      const std::size_t from = r.position();
      if (!r.skip_value()) return std::nullopt;
      if (is_args) {
        call.args = body.substr(from, r.position() - from);
        argued = true;
      }
    }
  }
  if (!named || !r.end_map() || !r.end_document()) return std::nullopt;
  return call;
}

// Always 200 for a command call, with the envelope the program's page gets;
// 400 for a body that is not a call.
inline InvokeReply invoke_body(const app::CommandHandler& handler, std::string_view body) {
  if (auto call = call_slices(body)) return answer_call(handler, call->name, call->args);
  auto parsed = json::json_value_from_slice(body);
  if (!parsed) return error_reply(400, parsed.error().text());
  model::WipeOnExit<json::Value> wipe_body(*parsed);
  if (!parsed->is_object()) return error_reply(400, "the body must be a JSON object");
  const json::Value* name = parsed->as_object().find("name");
  if (name == nullptr || !name->is_string()) return error_reply(400, "\"name\" must be a string");
  const json::Value* args = parsed->as_object().find("args");
  WipedText args_text;
  args_text.reserve(32);
  if (args == nullptr) {
    args_text = "{}";
  } else {
    json::write_json_value(args_text, *args);
  }
  InvokeReply r = answer_call(handler, name->as_string(), std::string_view(args_text.data(), args_text.size()));
  secure_wipe(args_text.data(), args_text.capacity());
  return r;
}

}  // namespace pemberdax::harness
