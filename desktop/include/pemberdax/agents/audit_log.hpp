#pragma once

// The agent audit log: "agent-audit.log" in the data folder, one compact
// JSON object per line with its keys in byte order. Lines are only ever
// appended, each with one write on an O_APPEND descriptor, so lines from
// concurrent writers never interleave. Nothing truncates or rotates it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/agents/state.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/json/codec.hpp"
#include "pemberdax/json/value.hpp"

namespace pemberdax::agents {

inline constexpr std::uint64_t kDefaultAuditLimit = 50;
// No line is longer than this, its newline included: what an agent sends
// (names, commands, arguments) cannot grow the log by more per step.
inline constexpr std::size_t kAuditLineLimit = 4096;

// The line `record` is written as: its compact JSON and a newline; when
// that is over kAuditLineLimit, its texts are cut (on a character boundary,
// marked with "…") and its lists and objects shortened until it fits, down
// to {"action", "ts", "line_cut": true}.
std::string audit_line(const json::Value& record);

// The error says why the line is not in the log (a planted link or FIFO,
// a full disk). It never blocks, and is never called under the session or
// request mutex. A step that has happened goes on; an approval does not run
// its command without its line.
inline constexpr std::string_view kAuditNotAFile = "the agent audit log is not a regular file";
Result<void> append_audit_log(const std::filesystem::path& data_dir, const json::Value& record);

// The same for a typed line (a record with a JSON form).
template <class Line>
Result<void> append_audit_line(const std::filesystem::path& data_dir, const Line& line) {
  return append_audit_log(data_dir, json::Codec<Line>::to_value(line));
}

// The last `limit` (default 50) records, oldest first. Blank lines and lines
// that are not one JSON value are skipped; a missing, unreadable or
// non-UTF-8 file gives an empty array.
json::Value read_agent_audit_log(const std::filesystem::path& data_dir, std::optional<std::uint64_t> limit);

// A record with "action" and "ts" set; the caller adds the rest.
json::Object audit_record(std::string_view action, std::uint64_t ts);

}  // namespace pemberdax::agents
