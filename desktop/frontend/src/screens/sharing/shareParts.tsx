import { useCallback } from "react";
import { CreditCard, FileText, KeyRound, Layers, User } from "lucide-react";
import { buildShareLinkUrl, createShareLink } from "../../shared/bindings";
import { Card } from "../../shared/controls";
import { actionFailedMessage } from "../../shared/errors";
import { categoryIcon, copyToClipboard } from "../../model/items";
import type { VaultEntry } from "../../shared/types";
import type { WorkspaceProps } from "../workspace/types";

// What the sharing dialogs have in common.

/** A recipient's key, as the commands answer it. */
export interface RecipientKey {
  user_id: number;
  email: string;
  public_key: string;
  fingerprint: string;
  trusted: boolean;
  retired: boolean;
  previous_fingerprint: string | null;
}

export const COPIED_MS = 3000;

/** Failures of the sharing commands, as the root's status line. */
export function useErrorStatus(props: WorkspaceProps) {
  const { setStatusMessage } = props.actions;
  return useCallback((error: unknown) => setStatusMessage(actionFailedMessage("share.failed", error)), [setStatusMessage]);
}

const CATEGORY_ICONS = { key: KeyRound, "credit-card": CreditCard, "file-text": FileText, user: User, layers: Layers };

export function EntryCard({ entry }: { entry: VaultEntry }) {
  const Icon = CATEGORY_ICONS[categoryIcon(entry.category)];
  const detail = entry.username || entry.url || entry.id;
  return (
    <Card className="share-entry-card" data-testid="share-entry-card">
      <span className="share-entry-card__icon">
        <Icon aria-hidden />
      </span>
      <span className="share-entry-card__text">
        <span className="share-entry-card__name" data-user-text>
          {entry.name}
        </span>
        <span className="share-entry-card__detail muted" data-user-text>
          {detail}
        </span>
      </span>
    </Card>
  );
}

// A link shows the username, password and address, never the notes.
export async function newLinkUrl(entryId: string, expiresInDays: number, maxClaims: number): Promise<string> {
  const created = await createShareLink(entryId, {
    showUsername: true,
    showPassword: true,
    showUrl: true,
    showNotes: false,
    expiresInDays,
    maxClaims,
  });
  return buildShareLinkUrl(created.shareId, created.token);
}

/** Copies through the desktop (cleared a minute later if still there) and says how it went. */
export async function copyLink(text: string, onCopied: () => void, setStatus: (text: string) => void, failure: string) {
  try {
    await copyToClipboard(text, true);
    onCopied();
  } catch {
    setStatus(failure);
  }
}
