// The rows of the windows, the desktop utilities, the bridge's pairing and
// the agents: thin calls into the modules that own them.

#include "operations.hpp"
#include "pemberdax/agents/commands.hpp"
#include "pemberdax/bridge/server.hpp"

namespace pemberdax::commands::ops {

Result<void> open_main_window(AppHandle& app) {
  app.windows.show_window(app::WindowLabel::main);
  return {};
}

Result<void> hide_unlock_window(AppHandle& app) {
  app.windows.hide_window(app::WindowLabel::unlock);
  return {};
}

Result<void> renew_page_after_unlock(AppHandle& app) {
  app.windows.renew_pages_after_unlock();
  return {};
}

// Both names are resolved before the window layer is told anything, so one unknown name leaves it
// untouched. The window is checked first: with both names unknown, the caller hears only about the
// window.
Result<void> page_ready(AppHandle& app, std::string window, std::string screen) {
  const auto label = app::window_label_from_name(window);
  if (!label) return fail(R"(window must be "main" or "unlock")", ErrorKind::invalid_input);
  const auto shown = app::page_screen_from_name(screen);
  if (!shown) return fail(R"(screen must be "lock" or "vault")", ErrorKind::invalid_input);
  app.windows.page_ready(*label, *shown);
  return {};
}

// The two preferences are applied together or not at all. With language "pt" and theme "blue", the
// theme is refused and the valid language is not applied either.
Result<void> set_shell_preferences(AppHandle& app, std::string language, std::string theme) {
  const auto chosen_language = app::language_from_id(language);
  if (!chosen_language) return fail(R"(language must be "en" or "pt")", ErrorKind::invalid_input);
  const auto chosen_theme = app::theme_from_id(theme);
  if (!chosen_theme) return fail(R"(theme must be "light" or "dark")", ErrorKind::invalid_input);
  app.windows.set_preferences({*chosen_language, *chosen_theme});
  return {};
}

// Reads the current state, requests the opposite and answers with the new state: when autostart
// was on, disable runs and the answer is false. If the query or the change fails, that error is
// returned instead, so a true or false answer means the change call reported success.
Result<bool> toggle_autostart(platform::Autostart& autostart) {
  const bool enabled = PDX_TRY(autostart.is_enabled());
  if (enabled) {
    PDX_TRY_VOID(autostart.disable());
  } else {
    PDX_TRY_VOID(autostart.enable());
  }
  return !enabled;
}

Result<bool> is_autostart_enabled(platform::Autostart& autostart) { return autostart.is_enabled(); }

Result<void> open_external_url(platform::UrlOpener& opener, std::string url) {
  return platform::open_external_url(opener, url);
}

// A missing flag counts as plain, the same as false; only an explicit true marks the copy as
// secret. The text parameter owns its characters until this function returns, so the view handed
// on stays valid for the whole call.
Result<void> write_clipboard(platform::Clipboard& clipboard, SecretString text, std::optional<bool> sensitive) {
  return platform::write_clipboard(clipboard, text.view(),
                                   sensitive.value_or(false) ? platform::CopyKind::secret : platform::CopyKind::plain);
}

// The platform call receives the expected text as a view into this function's own parameter, which
// outlives the call.
Result<void> clear_clipboard_if_matches(platform::Clipboard& clipboard, SecretString expected) {
  return platform::clear_clipboard_if_matches(clipboard, expected.view());
}

Result<void> approve_bridge_pairing(bridge::PairingMap& pairings, std::string pairing_id) {
  return bridge::approve_bridge_pairing_cmd(pairings, pairing_id);
}

Result<SecretString> get_bridge_token() { return bridge::get_bridge_token_cmd(); }

namespace {
// The agent operations answer with their reply's JSON text.
Result<JsonText> as_json(Result<std::string>&& r) {
  // A failure passes through with its error unchanged. On success the text is only wrapped,
  // neither parsed nor checked, so the agents module must already have produced valid JSON.
  if (!r) return std::unexpected(std::move(r).error());
  return JsonText{std::move(*r)};
}
}  // namespace

Result<JsonText> start_agent_register(const agents::AgentContext& ctx, std::string agent_name) {
  return as_json(agents::start_agent_register_cmd(ctx, agent_name));
}
Result<JsonText> approve_agent_register(const agents::AgentContext& ctx, std::string register_id) {
  return as_json(agents::approve_agent_register_cmd(ctx, register_id));
}
Result<JsonText> deny_agent_register(const agents::AgentContext& ctx, std::string register_id) {
  return as_json(agents::deny_agent_register_cmd(ctx, register_id));
}
Result<JsonText> list_agents(const agents::AgentContext& ctx) { return as_json(agents::list_agents_cmd(ctx)); }
Result<JsonText> list_trusted_agents(const agents::AgentContext& ctx) {
  return as_json(agents::list_trusted_agents_cmd(ctx));
}
Result<JsonText> set_agent_trusted(const agents::AgentContext& ctx, std::string agent_id, bool trusted) {
  return as_json(agents::set_agent_trusted_cmd(ctx, agent_id, trusted));
}
Result<JsonText> revoke_agent(const agents::AgentContext& ctx, std::string agent_id) {
  return as_json(agents::revoke_agent_cmd(ctx, agent_id));
}
// The trust choice goes on as an optional, so the agents module can still tell a missing answer
// from an explicit false. Defaulting it here would lose that difference.
Result<JsonText> approve_agent_request(const agents::AgentContext& ctx, std::string request_id,
                                       std::optional<bool> trust_agent, std::string approval_digest) {
  return as_json(agents::approve_agent_request_cmd(ctx, request_id, trust_agent, approval_digest));
}
// Unlike approve_agent_request, this operation takes no trust choice; it carries only the request
// id and the approval digest.
Result<JsonText> approve_agent_request_after_unlock(const agents::AgentContext& ctx, std::string request_id,
                                                    std::string approval_digest) {
  return as_json(agents::approve_agent_request_after_unlock_cmd(ctx, request_id, approval_digest));
}
Result<JsonText> present_agent_request_after_unlock(const agents::AgentContext& ctx, std::string request_id) {
  return as_json(agents::present_agent_request_after_unlock_cmd(ctx, request_id));
}
Result<JsonText> execute_approved_agent_request(const agents::AgentContext& ctx, std::string request_id) {
  return as_json(agents::execute_approved_agent_request_cmd(ctx, request_id));
}
Result<JsonText> deny_agent_request(const agents::AgentContext& ctx, std::string request_id) {
  return as_json(agents::deny_agent_request_cmd(ctx, request_id));
}
// The text is wrapped directly rather than through as_json, so this wrapper has no error to pass
// on. The environment pointer is dereferenced here, so the context must hold a non-null one. A
// missing limit is forwarded as missing.
Result<JsonText> read_agent_audit_log(const agents::AgentContext& ctx, std::optional<std::uint64_t> limit) {
  return JsonText{agents::read_agent_audit_log_cmd(*ctx.env, limit)};
}
// Needs no agent context: the configuration text is requested from the two arguments alone, and a
// missing agent id is passed on as missing.
Result<JsonText> generate_mcp_config(std::string target, std::optional<std::string> native_agent_id) {
  return JsonText{agents::generate_mcp_config_cmd(target, native_agent_id)};
}
// Like the audit log, this needs only the context's environment, which must not be null.
Result<JsonText> read_local_agent_id(const agents::AgentContext& ctx) {
  return JsonText{agents::read_local_agent_id_cmd(*ctx.env)};
}

}  // namespace pemberdax::commands::ops
