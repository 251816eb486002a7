/*
 * Words the reply to an unknown command, passing its name through an excerpt bounded by
 * kShownNameBytes.
 */
#include "pemberdax/app/command_handler.hpp"

#include <fmt/format.h>

#include "pemberdax/base/text.hpp"

namespace pemberdax::app {

std::string shown_command_name(std::string_view name) { return utf8_lossy_excerpt(name, kShownNameBytes); }

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", shown_command_name(name));
}

}  // namespace pemberdax::app
