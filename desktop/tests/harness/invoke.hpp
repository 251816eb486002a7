#pragma once

// The harness's /invoke call, apart from its HTTP server so that a test can
// drive it as the page does: the request body in, the status and the
// envelope out. Every buffer that holds the arguments or the reply is one
// whose released blocks are zeroed, and the caller's copy is too.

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

// Always 200 for a command call, with the envelope the program's page gets;
// 400 for a body that is not a call.
inline InvokeReply invoke_body(const app::CommandHandler& handler, std::string_view body) {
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
  auto answer = handler(name->as_string(), std::string_view(args_text.data(), args_text.size()), false);
  secure_wipe(args_text.data(), args_text.capacity());
  if (!answer) return error_reply(200, commands::command_not_found_text(name->as_string()), ErrorKind::not_found);
  InvokeReply r;
  app::append_reply_envelope(r.body, *answer);
  return r;
}

}  // namespace pemberdax::harness
