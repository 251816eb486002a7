import { CreditCard, FileText, KeyRound, SquareTerminal } from "lucide-react";
import { avatarOf } from "../../model/items";
import type { VaultEntry } from "../../shared/types";

// Elements made once: a list row shown again skips them.
const ICONS = {
  "credit-card": <CreditCard aria-hidden />,
  "file-text": <FileText aria-hidden />,
  terminal: <SquareTerminal aria-hidden />,
  password: <KeyRound aria-hidden />,
};

export function EntryAvatar({ entry, size = "md" }: { entry: VaultEntry; size?: "sm" | "md" | "lg" }) {
  const avatar = avatarOf(entry);
  if (avatar.type === "initials") {
    return (
      <span className={`entry-avatar entry-avatar--${size} entry-avatar--initials`} data-testid="entry-avatar-initials" data-user-text>
        {avatar.initials}
      </span>
    );
  }
  return (
    <span className={`entry-avatar entry-avatar--${size}`} data-testid="entry-avatar-icon">
      {ICONS[avatar.icon]}
    </span>
  );
}
