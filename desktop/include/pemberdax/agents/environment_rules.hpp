#pragma once

// What an agent may put in the environment of the command it asks for.
// Two rules, because a list of names always trails the tools:
//  - the name: portable (letters, digits and '_', not starting with a
//    digit) and outside every family of names that makes a program, a
//    tool it starts or a library it loads run or read something else;
//  - the value: a secret reference comes from the person's vault; a plain
//    value comes from the agent and may only be inert data, nothing that
//    could name a program, file, folder, address or option, and nothing
//    that does: no existing file or folder of that name (in the working
//    folder, or absolute) and no program of that name on the PATH, checked
//    when the request is filed and again when its command starts.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"

namespace pemberdax::agents {

// What an agent sent is refused: invalid input, answered with 400.
inline Error refused(std::string message) { return Error(std::move(message), ErrorKind::invalid_input, 400); }

// A row of the refused families, compared without case: "LD_*" stands for
// every name that begins with "LD_", "*_PAGER" for every name that ends
// with "_PAGER", "*SERVICE*" for every name that holds "SERVICE", any
// other row for that one name.
std::span<const std::string_view> refused_variable_families() noexcept;
// Whether an upper-case name is in a family written that way.
bool in_family(std::string_view upper_name, std::string_view family) noexcept;
bool in_any_family(std::string_view upper_name, std::span<const std::string_view> families) noexcept;

// The longest variable name an agent may send.
inline constexpr std::size_t kMaxVariableNameLength = 128;

bool is_portable_variable_name(std::string_view name) noexcept;
// Not portable, or in a refused family (a few plain-data git names aside).
bool is_refused_variable_name(std::string_view name);

// A plain value the agent may choose: no '/' or '\', no leading '-', '.'
// or '~', no white space, no control or direction-changing character, no
// shell metacharacter. "production", "eu-west-1", "8080", "v1.2.3" are.
bool is_inert_plain_value(std::string_view value) noexcept;

// The refusal of a plain value that is not inert, naming the variable.
std::string plain_value_refused_text(std::string_view name);

// Where a plain value is looked up as a name: the request's working
// folder (none: this program's own) and the PATH the command runs with.
struct ValueSurroundings {
  std::optional<std::string> cwd;
  std::string_view path;
};
// Whether a value names an existing file, folder or link (absolute, or in
// the working folder) or a program on the PATH ("true", "false" and
// "test", which do nothing, aside).
bool names_something_here(std::string_view value, const ValueSurroundings& where);

// The name and value rules for one extra variable, with the text (HTTP 400,
// kind invalid_input) that names the variable. A secret reference passes
// the value rule: its value comes from the vault when the command runs.
Result<void> check_extra_variable(std::string_view name, std::string_view value, const ValueSurroundings& where);

}  // namespace pemberdax::agents
