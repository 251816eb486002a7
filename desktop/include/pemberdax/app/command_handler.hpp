#pragma once

// The one door from a page to the back end, as the shell and the test
// harness see it: a command name and its argument text in, one answer out.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pemberdax::app {

struct CommandAnswer {
  bool resolved = false;  // true: `json` is the reply; false: `json` is the rejection value
  std::string json;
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

}  // namespace pemberdax::app
