// The stand-in's agents, sharing, desktop operations and platform plugins.
import { COMMANDS, EVENTS } from "../names";
import { rejection, type Args } from "./samples";
import type { HandlerTable } from "./table";

export const agentHandlers: HandlerTable = {
  [COMMANDS.getBridgeToken]: () => "mock-bridge-token",
  [COMMANDS.readAgentAuditLog]: () => [],
  [COMMANDS.listAgents]: () => [],
  [COMMANDS.listTrustedAgents]: () => [],
  [COMMANDS.readLocalAgentId]: () => null,
  [COMMANDS.approveAgentRegister]: () => ({ agent_id: "7f3a9c2e".repeat(8), agent_token: "0d4b8e1f".repeat(8) }),
  [COMMANDS.approveAgentRequest]: (_m, a) => approvedRequest(a),
  [COMMANDS.approveAgentRequestAfterUnlock]: (_m, a) => approvedRequest(a),
  [COMMANDS.presentAgentRequestAfterUnlock]: (m, a) => {
    const waiting = m.waitingAgentRequest;
    if (!waiting || waiting.request_id !== a.requestId) throw rejection("request is not awaiting unlock", "failure");
    const payload = {
      ...waiting,
      entry: { id: "mock-entry", name: "GitHub" },
      awaiting_unlock: true,
      entry_resolved: true,
      approval_digest: "mock-digest-after-unlock",
    };
    m.emitLater(EVENTS.agentRequest, payload, 0);
    return payload;
  },
  [COMMANDS.startAgentRegister]: () => "mock-register",
  [COMMANDS.generateMcpConfig]: (_m, a) => {
    const native = typeof a.nativeAgentId === "string";
    const server = native
      ? { command: "quarn-mcp", args: [], env: { QUARN_AGENT_ID: a.nativeAgentId } }
      : { command: "npx", args: ["-y", "pemberdax-mcp-server"] };
    return {
      config: JSON.stringify({ mcpServers: { quarn: server } }, null, 2),
      path_hint: a.target === "claude" ? "%APPDATA%\\Claude\\claude_desktop_config.json" : "%USERPROFILE%\\.cursor\\mcp.json",
      install_hint: native ? "Put quarn-mcp.exe in a folder on PATH." : "Needs Node.js 18+ (npx included).",
      releases_url: "https://pemberdax.app/downloads/mcp/latest",
    };
  },
};

function approvedRequest(a: Args) {
  if (typeof a.approvalDigest !== "string" || !a.approvalDigest)
    throw rejection("approval digest is required: approve the request as it was shown", "invalid_input");
  return { exit_code: 0, status: "success", stderr: "", stdout: "" };
}

// Sharing: a recipient with a key unless the address says otherwise,
// links kept for the preview's lifetime, an empty inbox.
const RECIPIENT_FINGERPRINT = "SHA256:9f2c4be07d51a3e86b0f4c2d7a19e35b6c08d4f1a2e7b9c3d5f60718293a4b5c";
export const sharingHandlers: HandlerTable = {
  [COMMANDS.registerShareKey]: () => "bW9jay1zaGFyaW5nLWtleS0wMDAwMDAwMDAwMDAwMDA=",
  [COMMANDS.getUserShareKey]: (m, _a, email) => {
    if (email.startsWith("nobody")) return null;
    return {
      user_id: 42,
      email,
      public_key: "cmVjaXBpZW50LWtleS0wMDAwMDAwMDAwMDAwMDAwMDA=",
      fingerprint: RECIPIENT_FINGERPRINT,
      trusted: m.confirmedRecipients.has(email),
      retired: false,
      previous_fingerprint: null,
    };
  },
  [COMMANDS.confirmRecipientShareKey]: (m, _a, email) => {
    m.confirmedRecipients.add(email);
    return RECIPIENT_FINGERPRINT;
  },
  [COMMANDS.prepareSharedEntry]: () => ["bm9uY2U=:Y2lwaGVy", "d3JhcHBlZA==", "bm9uY2U=", "ZXBoZW1lcmFs"],
  [COMMANDS.createShareLink]: (m, a) => {
    const id = crypto.randomUUID();
    const now = Math.floor(Date.now() / 1000);
    const expires_at = now + Number(a.expiresInDays) * 86_400;
    m.shareLinks.push({ id, created_at: now, expires_at, max_claims: Number(a.maxClaims), claim_count: 0, revoked: false });
    return [id, "bW9jay1saW5rLWtleS0wMDAwMDAwMDAwMDAwMDAwMDA="];
  },
  [COMMANDS.listShareLinks]: (m) => structuredClone(m.shareLinks),
  [COMMANDS.revokeShareLink]: (m, a) => {
    m.shareLinks = m.shareLinks.map((link) => (link.id === a.linkId ? { ...link, revoked: true } : link));
    return null;
  },
  // A preview can stage received items to show the inbox.
  [COMMANDS.getShareInbox]: () => (window as unknown as { __pemberdaxMockInbox?: unknown[] }).__pemberdaxMockInbox ?? [],
};

export const desktopHandlers: HandlerTable = {
  [COMMANDS.generatePassword]: (_m, a) => {
    const chars = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#$%&*";
    const bytes = crypto.getRandomValues(new Uint8Array(Number(a.length ?? 20)));
    return [...bytes].map((b) => chars[b % chars.length]).join("");
  },
  [COMMANDS.openExternalUrl]: (_m, a) => {
    const url = String(a.url ?? "");
    if (!url.startsWith("https://") && !url.startsWith("http://localhost")) throw rejection("Only HTTPS URLs can be opened externally", "invalid_input");
    return null;
  },
};

export const platformHandlers: HandlerTable = {
  [COMMANDS.appVersion]: () => "0.0.0-mock",
  [COMMANDS.dialogOpen]: (m) => (m.dialogAnswers.length ? m.dialogAnswers.shift() : null),
  [COMMANDS.dialogSave]: (m, a) =>
    m.dialogAnswers.length ? m.dialogAnswers.shift() : ((a.options as Args | undefined)?.defaultPath ?? null),
  // A preview can stage an update to show the notice.
  [COMMANDS.updaterCheck]: () => (window as unknown as { __pemberdaxMockUpdate?: unknown }).__pemberdaxMockUpdate ?? null,
  [COMMANDS.updaterDownloadAndInstall]: () => {
    throw rejection("Update signature could not be verified", "crypto");
  },
  [COMMANDS.processRestart]: () => {
    window.location.reload();
    return null;
  },
};
