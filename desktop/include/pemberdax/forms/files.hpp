#pragma once

// The desktop's three small JSON files, read back from their whole text:
// "trusted-agents.json", "agents-registry.json" and
// "native-host-manifest.json". Strict: one value of the expected kind,
// only white space after it (a byte order mark is refused like any other
// stray character), every key required. A failed read is one message with
// its line and column; `error().text()` is "{message} at line {L} column {C}".
// The readers never touch the file system.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/json/error.hpp"
#include "pemberdax/json/record.hpp"

namespace pemberdax::forms {

struct PersistedAgentRecord {
  std::string agent_id;
  std::string agent_name;
  SecretString agent_token;
  std::uint64_t approved_at = 0;  // seconds since the Unix epoch
  friend bool operator==(const PersistedAgentRecord&, const PersistedAgentRecord&) = default;
};

struct NativeManifest {
  std::string name;
  std::string description;
  std::string path;
  std::string type;
  std::vector<std::string> allowed_origins;
  friend bool operator==(const NativeManifest&, const NativeManifest&) = default;
};

// Duplicates are kept; the caller folds the list into a set.
json::Expected<std::vector<std::string>> trusted_agent_ids_from_str(std::string_view text);
json::Expected<std::vector<PersistedAgentRecord>> persisted_agents_from_str(std::string_view text);
json::Expected<NativeManifest> native_manifest_from_str(std::string_view text);

}  // namespace pemberdax::forms

namespace pemberdax::json {

template <>
struct RecordTraits<forms::PersistedAgentRecord> {
  using R = forms::PersistedAgentRecord;
  static constexpr std::string_view name = "PersistedAgentRecord";
  static constexpr auto fields = std::tuple{
      field("agent_id", &R::agent_id),
      field("agent_name", &R::agent_name),
      field("agent_token", &R::agent_token),
      field("approved_at", &R::approved_at),
  };
};

template <>
struct RecordTraits<forms::NativeManifest> {
  using R = forms::NativeManifest;
  static constexpr std::string_view name = "NativeManifest";
  static constexpr auto fields = std::tuple{
      field("name", &R::name), field("description", &R::description),         field("path", &R::path),
      field("type", &R::type), field("allowed_origins", &R::allowed_origins),
  };
};

}  // namespace pemberdax::json
