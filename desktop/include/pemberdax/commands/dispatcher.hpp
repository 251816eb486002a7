#pragma once

// The command dispatcher: every command the pages may call is one row of a
// table (name, parameters in reading order, operation, reply form). A call
// is a name and the argument object's JSON text; the answer is the reply as
// JSON text or the rejection as a JSON string.

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "pemberdax/app/command_handler.hpp"
#include "pemberdax/commands/services.hpp"

namespace pemberdax::commands {

class Dispatcher {
 public:
  // The services must outlive the dispatcher.
  explicit Dispatcher(Services& services) : services_(services) {}

  // nullopt when `name` is not a command (the caller then rejects with
  // "Command {name} not found"); otherwise the one answer of the call. The
  // name is matched byte for byte. `bytes_payload`: the page sent raw bytes,
  // so every named parameter fails to read.
  std::optional<app::CommandAnswer> invoke(std::string_view name, std::string_view args_json,
                                           bool bytes_payload = false) const;

  Services& services() const { return services_; }

  // The catalogue, in table order.
  static std::span<const std::string_view> command_names();

 private:
  Services& services_;
};

// The rejection text for a name that is no command.
using app::command_not_found_text;

// The dispatcher as the shell and the harness call it. The handler keeps the
// dispatcher alive.
app::CommandHandler make_command_handler(std::shared_ptr<const Dispatcher> dispatcher);

}  // namespace pemberdax::commands
