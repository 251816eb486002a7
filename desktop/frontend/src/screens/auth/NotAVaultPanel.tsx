import { useEffect, useRef } from "react";
import { Archive, FileSearch, FileQuestionMark } from "lucide-react";
import { Button } from "../../shared/controls";
import { useLanguage } from "../../shared/i18n";

/** What the local faces show when the file at the vault path holds no vault. */
export interface NotAVault {
  path: string;
  onChooseOther: () => Promise<void>;
  onSetAside: () => Promise<void>;
}

/**
 * Names the file and the two ways past it; neither deletes or writes it.
 * Shown in place of the error box, so it is read as the answer to the attempt.
 */
export function NotAVaultPanel({ notAVault, busy }: { notAVault: NotAVault; busy: boolean }) {
  const { t } = useLanguage();
  // The form it replaces had the focus; the first way forward takes it.
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => first.current?.focus(), []);
  return (
    <div className="not-a-vault" role="alert" data-testid="not-a-vault">
      <div className="not-a-vault__head">
        <FileQuestionMark aria-hidden />
        <strong>{t("local.notAVaultTitle")}</strong>
      </div>
      <p className="not-a-vault__body" data-testid="not-a-vault-body">
        {t("local.notAVaultBody", { path: notAVault.path })}
      </p>
      <div className="not-a-vault__actions">
        <Button ref={first} variant="secondary" disabled={busy} onClick={() => void notAVault.onChooseOther()} data-testid="not-a-vault-choose">
          <FileSearch aria-hidden />
          {t("local.chooseOtherVault")}
        </Button>
        <Button variant="outline" disabled={busy} onClick={() => void notAVault.onSetAside()} data-testid="not-a-vault-set-aside">
          <Archive aria-hidden />
          {t("local.setAsideAndCreate")}
        </Button>
      </div>
      <p className="muted not-a-vault__hint">{t("local.setAsideHint")}</p>
    </div>
  );
}
