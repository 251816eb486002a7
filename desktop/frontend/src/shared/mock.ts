// In-page simulation of the desktop program, used when the page runs in an
// ordinary browser (development and previews). Never used inside the program.
// Its answers live in per-area tables under ./mock/, keyed by the command
// names; ./mock/start hands them to the one stand-in the page talks to.
import { MOCK_EMAIL, MOCK_MASTER_PASSWORD, MOCK_SECRET_KEY } from "./mockAccount";
import { entry, rejection, sampleEnvironments, sampleVault, type Args, type MockEnvironment } from "./mock/samples";
import { COMMANDS, EVENTS } from "./names";
import type { VaultDocument, VaultEntry } from "./types";

type Handler = (payload: unknown) => void;
/** One command's stand-in answer; `email` is the call's address, trimmed and lower-cased. */
export type MockHandler = (m: MockBackEnd, a: Args, email: string) => unknown;

const DELAY_MS = 40;
const VIEWS = new Set<string>([
  COMMANDS.getUnlockedVault,
  COMMANDS.syncVault,
  COMMANDS.unlockCloudVault,
  COMMANDS.unlockVault,
  COMMANDS.loginAndSyncVault,
]);

interface Account {
  password: string;
  secretKey: string;
}

export class MockBackEnd {
  constructor(private readonly handlers: ReadonlyMap<string, MockHandler>) {}

  private listeners = new Map<string, Set<Handler>>();
  accounts = new Map<string, Account>([[MOCK_EMAIL, { password: MOCK_MASTER_PASSWORD, secretKey: MOCK_SECRET_KEY }]]);
  readyDevices = new Set<string>([MOCK_EMAIL]);
  vault: VaultDocument | null = null;
  stored: VaultDocument = sampleVault();
  autostart = false;
  // The local-only vault: its credentials and what its file holds.
  localVault: { password: string; secretKey: string; stored: VaultDocument } | null = null;
  heldLocal = false;
  environments: MockEnvironment[] = sampleEnvironments();
  quota = { used_bytes: 512, limit_bytes: 1_073_741_824, can_upload: true };
  attachmentCount = 0;
  /** Answers the next file dialogs give, in order (previews and tests stage them). */
  readonly dialogAnswers: Array<string | null> = [];

  /** Fills the stored vault with many generated logins (list previews at scale). */
  seedEntries(count: number): void {
    const entries: VaultEntry[] = [];
    const now = Date.now();
    for (let i = 0; i < count; i++) {
      entries.push(
        entry({
          id: `seed-${i}`,
          name: `Service ${String(i).padStart(5, "0")}`,
          category: i % 7 === 0 ? "Note" : "Login",
          username: `user${i}@example.com`,
          password: i % 3 === 0 ? "short" : `Seeded-${i}-Passphrase!`,
          url: `https://service${i}.example.com`,
          updated_at: new Date(now - i * 60_000).toISOString(),
        }),
      );
    }
    this.stored = { ...this.stored, entries };
    if (this.vault) this.vault = structuredClone(this.stored);
  }

  setQuota(quota: { used_bytes: number; limit_bytes: number; can_upload: boolean }): void {
    this.quota = { ...quota };
  }
  confirmedRecipients = new Set<string>();
  shareLinks: Array<{ id: string; created_at: number; expires_at: number; max_claims: number; claim_count: number; revoked: boolean }> = [];

  /** What a background sync does: the held vault gains an entry from elsewhere. */
  syncIn(entry: VaultEntry): void {
    if (!this.vault) return;
    this.vault = { ...this.vault, entries: [...this.vault.entries, entry] };
    this.stored = structuredClone(this.vault);
    // The page's reload after a sync is slow on a busy machine; act it out.
    this.slowReads = 1;
  }

  private slowReads = 0;
  /** Saves so far: the mark of the copy last saved. */
  saves = 0;

  listen(event: string, handler: Handler): () => void {
    const set = this.listeners.get(event) ?? new Set<Handler>();
    set.add(handler);
    this.listeners.set(event, set);
    return () => set.delete(handler);
  }

  emit(event: string, payload: unknown = null): void {
    if (event === EVENTS.agentUnlockRequest && payload && typeof payload === "object") this.waitingAgentRequest = payload as Args;
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  /** The last request that waited for the unlock, sent again with its entry once presented. */
  waitingAgentRequest: Args | null = null;
  readonly calls: Array<{ name: string; args: Args }> = [];
  /** The next call of a command rejects with this text (previews of failures). */
  readonly failures = new Map<string, string | ReturnType<typeof rejection>>();

  /** Commands whose answers wait until released: a browser test looks at the page meanwhile. */
  private readonly held = new Map<string, Array<() => void>>();
  hold(name: string): void {
    if (!this.held.has(name)) this.held.set(name, []);
  }
  release(name: string): void {
    const waiting = this.held.get(name) ?? [];
    this.held.delete(name);
    for (const answer of waiting) answer();
  }

  /** Calls not yet answered and events not yet sent: a browser test waits for none before it looks. */
  private unanswered = 0;
  private scheduled = 0;
  idle(): boolean {
    return this.unanswered === 0 && this.scheduled === 0;
  }

  /** Sends `event` after `ms`, as the program would once its work is done. */
  emitLater(event: string, payload: unknown = null, ms = 0): void {
    this.scheduled += 1;
    setTimeout(() => {
      this.scheduled -= 1;
      this.emit(event, payload);
    }, ms);
  }

  async invoke(name: string, args: Args): Promise<unknown> {
    this.calls.push({ name, args: structuredClone(args) });
    this.unanswered += 1;
    try {
      const slow = name === COMMANDS.getUnlockedVault && this.slowReads > 0;
      if (slow) this.slowReads -= 1;
      await new Promise((resolve) => setTimeout(resolve, slow ? 15 * DELAY_MS : DELAY_MS));
      const waiting = this.held.get(name);
      if (waiting) await new Promise<void>((resolve) => waiting.push(resolve));
      const failure = this.failures.get(name);
      if (failure !== undefined) {
        this.failures.delete(name);
        throw failure;
      }
      const value = this.answer(name, args);
      // Every vault view names the saved copy it shows, as the program's do.
      return VIEWS.has(name) && value ? { ...(value as object), view_mark: `mark-${this.saves}` } : value;
    } finally {
      this.unanswered -= 1;
    }
  }

  private answer(name: string, a: Args): unknown {
    const email = String(a.email ?? "").trim().toLowerCase();
    const handler = this.handlers.get(name);
    // Every other command succeeds without a result in the preview.
    return handler ? handler(this, a, email) : null;
  }
}
