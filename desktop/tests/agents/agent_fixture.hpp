#pragma once

// Agent access over a session of fakes: a manual monotonic clock, a fixed
// UTC clock, a private data folder, recorded events and windows, and a
// fixed environment for the children it runs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"  // the bridge's test fixture, over the session's
#include "pemberdax/agents/audit_log.hpp"
#include "pemberdax/agents/registration.hpp"
#include "pemberdax/agents/registry.hpp"
#include "pemberdax/agents/requests.hpp"
#include "pemberdax/agents/state.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/process.hpp"

namespace pemberdax::agents::testing {

using bridge::testing::RecordingWindows;

inline std::string read_text(const std::filesystem::path& p) { return pemberdax::testing::read_file(p); }

class AgentFixture : public session::testing::SessionFixture {
 public:
  std::filesystem::path data = dir.path() / "data";
  std::ostringstream diag;
  std::shared_ptr<AgentEnvironment> env = make_env();
  AgentShared shared = load_agent_state(*env);
  app::RecordingEventSink app_events;
  RecordingWindows windows;

  std::shared_ptr<AgentEnvironment> make_env() {
    auto e = std::make_shared<AgentEnvironment>();
    e->data_dir = data;
    e->monotonic = &mono;
    e->clock = &utc;
    e->diagnostics = &diag;
    e->process_environment = [this] { return child_base_env; };
    e->limits.exit_grace = std::chrono::milliseconds(300);
    return e;
  }
  EnvironmentList child_base_env{{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}, {"LANG", "C"}};

  std::shared_ptr<bridge::PairingMap> pairings = std::make_shared<bridge::PairingMap>(mono);

  AgentContext ctx(bool with_app = true) {
    AgentContext c{std::nullopt, session, shared.agents, shared.requests, shared.trusted, env, pairings};
    if (with_app) c.app.emplace(app::AppHandle{app_events, windows});
    return c;
  }

  // A fresh start over the same folder, as after a restart.
  void restart() {
    env = make_env();
    shared = load_agent_state(*env);
  }

  std::vector<json::Value> audit_lines() const {
    std::vector<json::Value> out;
    std::istringstream in(read_text(data / kAuditFileName));
    for (std::string line; std::getline(in, line);) {
      auto v = json::json_value_from_slice(line);
      EXPECT_TRUE(v) << line;
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }
  std::vector<std::string> audit_actions() const {
    std::vector<std::string> out;
    for (const auto& v : audit_lines()) out.push_back(v.as_object().find("action")->as_string());
    return out;
  }
  std::vector<std::string> app_event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app_events.events()) out.push_back(e.name);
    return out;
  }

  struct Issued {
    std::string register_id, agent_id, token;
  };
  Issued register_agent(const std::string& name) {
    auto rid = request_agent_registration(ctx(), name);
    EXPECT_TRUE(rid) << rid.error().message();
    auto a = approve_agent_register(ctx(), *rid);
    EXPECT_TRUE(a) << a.error().message();
    return {*rid, a->agent_id, std::string(a->agent_token.view())};
  }

  std::filesystem::path script(const std::string& name, const std::string& body) {
    const auto p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }

  static forms::McpRequestPayload payload(std::string command, std::vector<std::string> args = {},
                                          std::optional<std::string> entry_ref = {}) {
    forms::McpRequestPayload p;
    p.command = std::move(command);
    p.args = std::move(args);
    p.entry_ref = std::move(entry_ref);
    return p;
  }
  RequestFiler filer(const std::string& agent_id = "agent-1", bool auto_ok = true) {
    // Files as many as a test checks; the filing limits have tests of their own.
    return RequestFiler{agent_id, "Agent One", "agent_request_created", agent_id, auto_ok, false};
  }

  // Created, approved by the person and run.
  Result<forms::AgentExecutionResult> run(forms::McpRequestPayload p) {
    auto id = create_agent_request(ctx(), filer(), std::move(p));
    if (!id) return std::unexpected(id.error());
    return approve_agent_request(ctx(), *id, false, digest(*id));
  }
  // The digest the consent dialog was shown; empty for an unknown request.
  std::string digest(std::string_view id) const {
    std::lock_guard lock(shared.requests->mutex);
    const auto it = shared.requests->requests.find(id);
    return it == shared.requests->requests.end() ? std::string() : it->second.approval_digest;
  }

  model::VaultEntry entry(std::string name, std::string password, std::optional<std::string> url = {},
                          std::optional<std::string> username = std::string("alice")) {
    model::VaultEntry e = storage::new_vault_entry(std::move(name), std::move(username), std::move(password),
                                                   std::move(url), std::nullopt, "Login");
    return e;
  }
  void unlock_entries(std::vector<model::VaultEntry> entries) {
    model::Vault v = storage::new_empty_vault();
    for (auto& e : entries) v.entries.push_back(std::move(e));
    unlock_with(std::move(v));
  }
  void lock_vault() {
    auto g = session->lock();
    ASSERT_TRUE(g);
    session::lock_session_state(g->state());
  }
};

}  // namespace pemberdax::agents::testing
