// The stand-in's sample account data: a vault and environments to show.
import { MOCK_EMAIL } from "../mockAccount";
import { EMPTY_ENTRY_CONTENT, type VaultDocument, type VaultEntry } from "../types";

export type Args = Record<string, unknown>;

/** A rejection as the program's page gets one: the text, with its kind (and a server's status) beside it. */
export function rejection(text: string, kind: string, status = 0) {
  return Object.freeze({ message: text, kind, status, toString: () => text });
}

const DAY = 86_400_000;

export function isoDaysAgo(days: number): string {
  return new Date(Date.now() - days * DAY).toISOString();
}

export function entry(partial: Partial<VaultEntry> & { id: string; name: string; category: string }): VaultEntry {
  return {
    vault_id: "personal",
    ...EMPTY_ENTRY_CONTENT,
    favorite: false,
    updated_at: isoDaysAgo(1),
    deleted_at: null,
    history: [],
    ...partial,
  };
}

export function sampleVault(): VaultDocument {
  return {
    vaults: [
      { id: "personal", name: "Personal vault", kind: "personal", updated_at: isoDaysAgo(30), deleted_at: null },
      { id: "8d1f4f7e-2a55-4e0e-9a57-7d3c1d9e0b11", name: "Studio", kind: "work", updated_at: isoDaysAgo(12), deleted_at: null },
    ],
    entries: [
      entry({ id: "e1", name: "GitHub", category: "Login", username: "ana-souza", password: "t7#Lq9!vRw2@pXz4", url: "https://github.com", totp_secret: "JBSWY3DPEHPK3PXP", favorite: true, updated_at: isoDaysAgo(0), created_at: isoDaysAgo(200),
        history: [
          { timestamp: isoDaysAgo(3), name: "GitHub", category: "Login", username: "ana-souza", password: "ghp-Old-Pass-2025", secret_key: null, totp_secret: "JBSWY3DPEHPK3PXP", url: "https://github.com", notes: null, identity: null, favorite: true },
          { timestamp: isoDaysAgo(45), name: "GitHub", category: "Login", username: "ana.souza", password: "github123", secret_key: null,
            totp_secret: null, url: "github.com", notes: "Personal account", identity: null, favorite: false },
        ] }),
      entry({ id: "e2", name: "Figma", category: "Login", username: "ana@studio.design", password: "Figma2024", url: "figma.com", updated_at: isoDaysAgo(3) }),
      entry({ id: "e3", name: "Nubank", category: "Card", username: "ANA M SOUZA", password: "5162 9100 4432 1187", notes: "Expires 09/29",
        updated_at: isoDaysAgo(9) }),
      entry({ id: "e4", name: "Wi-Fi passwords", category: "Note", notes: "Home: maré-alta-2019\nOffice: ask reception", updated_at: isoDaysAgo(20) }),
      entry({ id: "e5", name: "Ana Souza", category: "Identity", updated_at: isoDaysAgo(40),
        identity: { full_name: "Ana Martins Souza", email: MOCK_EMAIL, phone: "+55 11 98765-4321", document_id: "123.456.789-09",
          address: "Rua Augusta, 1500, São Paulo" } }),
      entry({ id: "e6", name: "Deploy server (ssh)", category: "Login", username: "deploy", password: "Figma2024", url: "ssh://deploy.studio.internal", updated_at: isoDaysAgo(400) }),
    ],
    stored_passkeys: [],
    attachment_refs: [
      { id: "att-sample", entry_id: "e1", vault_id: "personal", display_name: "github-recovery-codes.pdf", content_type: "application/pdf",
        ciphertext_size_bytes: 18_734, deleted_at: null },
    ],
    sharing_keypair: null,
    recipient_key_pins: [],
    security_findings: [],
    environment_revisions: [],
  };
}

export interface MockEnvironment {
  id: string;
  name: string;
  updated_at: string;
  variables: Array<{ name: string; value: string; masked: boolean }>;
}

export function sampleEnvironments(): MockEnvironment[] {
  return [
    {
      id: "3f6c2a1e-9b7d-4c5e-8a21-6d0f4b9e7c13",
      name: "studio-web (development)",
      updated_at: isoDaysAgo(2),
      variables: [
        { name: "DATABASE_URL", value: "postgres://studio:dev-pass-4431@localhost:5432/studio", masked: true },
        { name: "STRIPE_SECRET_KEY", value: "sk_test_51Hx9mockKey", masked: true },
        { name: "LOG_LEVEL", value: "debug", masked: false },
      ],
    },
    { id: "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d", name: "studio-web (staging)", updated_at: isoDaysAgo(6), variables: [] },
  ];
}

export const MOCK_SESSION_CONTEXT = { auth_generation: "1", plaintext_generation: "1", email: MOCK_EMAIL, server_url: "mock" };
