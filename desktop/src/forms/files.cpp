/*
 * Reads trusted agent ids, persisted agent records and the native manifest from JSON text, all
 * through json::from_slice with the same rule for repeated keys, and returns a read fault to the
 * caller as it is.
 */
#include "pemberdax/forms/files.hpp"

#include "pemberdax/forms/bodies.hpp"
#include "pemberdax/json/codec.hpp"
#include "pemberdax/json/writer.hpp"

namespace pemberdax::forms {

json::Expected<std::vector<std::string>> trusted_agent_ids_from_str(std::string_view text) {
  return json::from_slice<std::vector<std::string>>(text, kDesktopRepeatedKey);
}

json::Expected<std::vector<PersistedAgentRecord>> persisted_agents_from_str(std::string_view text) {
  return json::from_slice<std::vector<PersistedAgentRecord>>(text, kDesktopRepeatedKey);
}

json::Expected<NativeManifest> native_manifest_from_str(std::string_view text) {
  return json::from_slice<NativeManifest>(text, kDesktopRepeatedKey);
}

}  // namespace pemberdax::forms
