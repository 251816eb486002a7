#pragma once

// The one door from a page to the back end, as the shell and the test
// harness see it: a command name and its argument text in, one answer out.

#include <charconv>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"

namespace pemberdax::app {

// The reply may carry a password or a variable's value: its text is zeroed,
// short ones inside the object included, whenever an answer is released or
// overwritten.
struct CommandAnswer {
  bool resolved = false;  // true: `json` is the reply; false: `json` is the rejection value
  std::string json;
  // For a rejection: what went wrong, for the page to decide on (never its
  // text), and the server's status when there was one.
  ErrorKind kind = ErrorKind::failure;
  int status = 0;

  CommandAnswer() = default;
  CommandAnswer(bool resolved_, std::string json_) : resolved(resolved_), json(std::move(json_)) {}
  CommandAnswer(const CommandAnswer&) = default;
  CommandAnswer(CommandAnswer&& other) noexcept = default;
  CommandAnswer& operator=(const CommandAnswer& other) {
    if (this != &other) {
      zeroize_string(json);
      resolved = other.resolved;
      json = other.json;
      kind = other.kind;
      status = other.status;
    }
    return *this;
  }
  CommandAnswer& operator=(CommandAnswer&& other) noexcept {
    if (this != &other) {
      zeroize_string(json);
      resolved = other.resolved;
      json = std::move(other.json);
      kind = other.kind;
      status = other.status;
      zeroize_string(other.json);
    }
    return *this;
  }
  ~CommandAnswer() { zeroize_string(json); }
};

// `args_json` is the argument object's JSON text; `bytes_payload` says the
// page sent raw bytes instead. nullopt: the name is not a command; the caller
// rejects with "Command {name} not found".
using CommandHandler =
    std::function<std::optional<CommandAnswer>(std::string_view name, std::string_view args_json, bool bytes_payload)>;

// A name from the page as error texts show it: at most this many bytes,
// cut on a character boundary with "…" after it, so that a huge name costs
// no more than a short one.
inline constexpr std::size_t kShownNameBytes = 64;
std::string shown_command_name(std::string_view name);

// "Command {name} not found", the name as shown above.
std::string command_not_found_text(std::string_view name);

// What the page's script unwraps: {"ok":true,"value":<reply>} or
// {"ok":false,"error":<text>,"kind":"<kind>"}, with "status" when a server
// answered. Room for all of it is made before the first byte, so `out`
// (which may hold passwords) never leaves a shorter copy behind.
template <class Out>
void append_reply_envelope(Out& out, const CommandAnswer& a) {
  const std::string_view body = a.json.empty() ? std::string_view("null") : std::string_view(a.json);
  out.reserve(out.size() + body.size() + 64);
  if (a.resolved) {
    out += R"({"ok":true,"value":)";
    out += body;
    out += '}';
    return;
  }
  out += R"({"ok":false,"error":)";
  out += body;
  out += R"(,"kind":")";
  out += error_kind_name(a.kind);
  out += '"';
  if (a.status != 0) {
    char digits[16];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, a.status);
    out += R"(,"status":)";
    out += std::string_view(digits, ec == std::errc() ? static_cast<std::size_t>(end - digits) : 0);
  }
  out += '}';
}

}  // namespace pemberdax::app
