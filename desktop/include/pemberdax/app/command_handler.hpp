#pragma once

// The one door from a page to the back end, as the shell and the test
// harness see it: a command name and its argument text in, one answer out.

#include <array>
#include <charconv>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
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
// answered; as the pieces it is made of, the answer's text one of them and
// never copied (the pieces may point into the object: it stays where it is
// made).
class ReplyEnvelope {
 public:
  explicit ReplyEnvelope(const CommandAnswer& a) {
    const std::string_view body = a.json.empty() ? std::string_view("null") : std::string_view(a.json);
    if (a.resolved) {
      add(R"({"ok":true,"value":)");
      add(body);
      add("}");
      return;
    }
    add(R"({"ok":false,"error":)");
    add(body);
    add(R"(,"kind":")");
    add(error_kind_name(a.kind));
    if (a.status != 0) {
      add(R"(","status":)");
      const auto [end, ec] = std::to_chars(digits_, digits_ + sizeof digits_, a.status);
      add(std::string_view(digits_, ec == std::errc() ? static_cast<std::size_t>(end - digits_) : 0));
      add("}");
    } else {
      add(R"("})");
    }
  }
  ReplyEnvelope(const ReplyEnvelope&) = delete;
  ReplyEnvelope& operator=(const ReplyEnvelope&) = delete;

  std::span<const std::string_view> pieces() const noexcept { return {pieces_.data(), count_}; }
  std::size_t size() const noexcept {
    std::size_t n = 0;
    for (const std::string_view p : pieces()) n += p.size();
    return n;
  }

 private:
  void add(std::string_view piece) noexcept { pieces_[count_++] = piece; }
  std::array<std::string_view, 7> pieces_{};
  std::size_t count_ = 0;
  char digits_[16] = {};
};

// The envelope appended to `out`. Room for all of it is made before the
// first byte, so `out` (which may hold passwords) never leaves a shorter
// copy behind.
template <class Out>
void append_reply_envelope(Out& out, const CommandAnswer& a) {
  const ReplyEnvelope envelope(a);
  out.reserve(out.size() + envelope.size());
  for (const std::string_view piece : envelope.pieces()) out += piece;
}

}  // namespace pemberdax::app
