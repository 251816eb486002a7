#pragma once

// The rules for an agent's name, the only thing of it a person reads in a
// dialog: readable as shown (no control, line break, invisible or
// bidirectional formatting character), not empty, not too long, and not
// one that looks like another agent's. And the short fingerprint of an
// agent's id that every dialog shows beside the name.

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

// What a name looks like: case folded, then ICU's confusable skeleton
// (format characters dropped, look-alike letters such as Cyrillic "а"
// mapped to one form). Two names with one skeleton read the same.
std::string agent_name_skeleton(std::string_view name);

// "1a2b-3c4d-5e6f-7a8b": the first 8 bytes of the SHA-256 of the id.
std::string agent_fingerprint(std::string_view agent_id);

}  // namespace pemberdax::agents
