import { CreditCard, FileText, KeyRound, SquareTerminal } from "lucide-react";
import { avatarOf } from "../../model/items";
import type { VaultEntry } from "../../shared/types";

const ICONS = { "credit-card": CreditCard, "file-text": FileText, terminal: SquareTerminal, password: KeyRound };

export function EntryAvatar({ entry, size = "md" }: { entry: VaultEntry; size?: "sm" | "md" | "lg" }) {
  const avatar = avatarOf(entry);
  if (avatar.type === "initials") {
    return (
      <span className={`entry-avatar entry-avatar--${size} entry-avatar--initials`} data-testid="entry-avatar-initials">
        {avatar.initials}
      </span>
    );
  }
  const Icon = ICONS[avatar.icon];
  return (
    <span className={`entry-avatar entry-avatar--${size}`} data-testid="entry-avatar-icon">
      <Icon aria-hidden />
    </span>
  );
}
