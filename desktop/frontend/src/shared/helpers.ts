// Small functions of the binding layer that need no back end.

export interface PairingCode {
  pairingId: string;
  pairingSecret: string;
}

function memberText(value: unknown): string {
  return value === undefined || value === null ? "" : String(value).trim();
}

export function parsePairingCode(text: string | null | undefined): PairingCode {
  const trimmed = (text ?? "").trim();
  if (!trimmed) return { pairingId: "", pairingSecret: "" };
  if (trimmed.startsWith("{")) {
    try {
      const parsed: unknown = JSON.parse(trimmed);
      if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
        const record = parsed as Record<string, unknown>;
        return { pairingId: memberText(record.pairing_id), pairingSecret: memberText(record.pairing_secret) };
      }
    } catch {
      // Not JSON after all: fall through and take the whole text as the id.
    }
  }
  return { pairingId: trimmed, pairingSecret: "" };
}

export function shareLinkUrlOn(serverUrl: string, shareId: string, token: string): string {
  return `${serverUrl}/share/l/${encodeURIComponent(shareId)}#${token}`;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function environmentRunCommand(environmentId: string): string {
  if (!UUID.test(environmentId)) throw new Error("Invalid environment ID");
  return `fw run --environment ${environmentId} -- npm run dev`;
}

export function isValidEnvironmentVariable(name: string, value: string): boolean {
  return /^[A-Za-z_][A-Za-z0-9_]*$/.test(name) && !value.includes("\u0000");
}

export function environmentRevisionKey(list: unknown): string {
  if (!Array.isArray(list)) return "";
  const parts = list.map((item) => {
    const record = (item ?? {}) as Record<string, unknown>;
    const id = record.id === undefined || record.id === null ? "" : String(record.id);
    const updated = record.updated_at === undefined || record.updated_at === null ? "" : String(record.updated_at);
    return `${id}:${updated}`;
  });
  // Code-unit order, as the default sort gives, not the locale's collation.
  parts.sort();
  return parts.join("|");
}
