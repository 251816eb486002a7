#pragma once

// The rules for an agent's name, the only thing of it a person reads in a
// dialog: readable as shown (no control, line break, invisible or
// bidirectional formatting character), not empty, not too long, and not
// one that looks like another agent's. And the short fingerprint of an
// agent's id that every dialog shows beside the name.

#include <array>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"

namespace pemberdax::agents {

inline constexpr std::string_view kAgentNameRequired = "agent name is required";
inline constexpr std::string_view kAgentNameTooLong = "agent name must be at most 64 characters";
inline constexpr std::string_view kAgentNameUnshowable =
    "agent name must not contain control characters, line breaks, invisible characters or bidirectional "
    "formatting characters";
inline constexpr std::string_view kAgentNameLooksTaken =
    "an agent with this name, or one that looks the same, is already registered";
inline constexpr std::size_t kMaxAgentNameCharacters = 64;

// Whether a trimmed name may be shown for approval: not empty, 64
// characters at most, valid UTF-8, and no character that is a control
// (C0, DEL, C1), a line or paragraph separator, a format character (zero
// widths, word joiner, byte order mark, soft hyphen, tags, bidirectional
// controls), a default-ignorable one (combining grapheme joiner, Hangul
// fillers, variation selectors), unassigned or private use. The refusal's
// text otherwise (HTTP 400, kind invalid_input).
Result<void> check_agent_name(std::string_view trimmed);

// What a name looks like, taken two ways from its NFKC form (fullwidth
// letters as plain ones, format characters dropped): ICU's confusable
// skeleton then case folded (a capital I reads as l), and case folded then
// the skeleton (BUILDER reads as builder; Cyrillic "а" as Latin "a").
using AgentNameLooks = std::array<std::string, 2>;
AgentNameLooks agent_name_looks(std::string_view name);
// Two names read the same when any of their looks match.
bool names_look_alike(const AgentNameLooks& a, const AgentNameLooks& b);
bool names_look_alike(std::string_view a, std::string_view b);

// "1a2b-3c4d-5e6f-7a8b": the first 8 bytes of the SHA-256 of the id.
std::string agent_fingerprint(std::string_view agent_id);

}  // namespace pemberdax::agents
