// What the program itself holds that would open it to whoever reads it: a
// command may print any file or keyring item its user can read, so these
// go on every run's redaction list.

#include "pemberdax/agents/redaction.hpp"
#include "pemberdax/bridge/pairing.hpp"
#include "pemberdax/bridge_files/bridge_files.hpp"

namespace pemberdax::agents {

RedactionList program_secrets(const AgentContext& ctx) {
  std::vector<std::string> values;
  auto add = [&](const SecretString& s) { values.emplace_back(s.view()); };
  for (const auto& file : {std::string(bridge_files::kBridgeTokenFileName), std::string(kAgentTokenFileName)})
    if (auto token = bridge_files::read_stored_token(ctx.env->data_dir / file)) add(*token);
  if (ctx.agents) {
    std::lock_guard lock(ctx.agents->mutex);
    for (const auto& [key, record] : ctx.agents->records)
      if (!record.agent_token.empty()) add(record.agent_token);
  }
  if (ctx.pairings)
    for (const auto& s : bridge::pairing_secrets(*ctx.pairings)) add(s);
  if (ctx.env->stored_credentials)
    for (const auto& s : ctx.env->stored_credentials()) add(s);
  RedactionList list;
  list.add_all(values);
  for (auto& v : values) zeroize_string(v);
  return list;
}

}  // namespace pemberdax::agents
