import type { ReactNode } from "react";
import { Lock, ShieldCheck } from "lucide-react";
import { Badge, Button, Logo } from "../../shared/controls";
import { useLanguage, type TextKey } from "../../shared/i18n";
import { VersionFooter } from "../update/VersionFooter";
import lockLight from "../../assets/unlock-vault.svg";
import lockDark from "../../assets/unlock-vault-dark.svg";

export interface LockFrameProps {
  testId: string;
  /** The line under the title. */
  prompt: string;
  /** The side panel's text. */
  story: TextKey;
  account: { avatar: ReactNode; label: string; name: string };
  authError: string;
  /** A word from the program, shown in place of the prompt. */
  authNotice?: string;
  busy: boolean;
  overlay: ReactNode;
  onUseAnotherAccount: () => Promise<void>;
  note: string;
  footerExtra?: string;
  /** The unlock form, and whatever goes above it. */
  children: ReactNode;
}

/** Everything a lock screen shows around its unlock form. */
export function LockFrame(props: LockFrameProps) {
  const { t } = useLanguage();
  return (
    <div className="unlock-shell" data-testid={props.testId}>
      <aside className="unlock-story">
        <div className="unlock-story__art">
          <img className="unlock-art unlock-art--light" src={lockLight} alt="" draggable={false} />
          <img className="unlock-art unlock-art--dark" src={lockDark} alt="" draggable={false} />
        </div>
        <h2 className="unlock-story__title">
          {t("auth.vaultYours")}
          <br />
          {t("auth.vaultYourControl")}
        </h2>
        <p className="unlock-story__text">{t(props.story)}</p>
      </aside>
      <main className="unlock-panel">
        <div className="unlock-panel__inner">
          <div className="unlock-panel__brand">
            <Logo />
            <Badge className="unlock-badge">
              <Lock aria-hidden />
              {t("auth.lockedState")}
            </Badge>
          </div>
          <div className="unlock-panel__heading">
            <h1>{t("auth.lockedTitle")}</h1>
            {/* In the prompt's place, so that the screen keeps its height. */}
            {props.authNotice ? (
              <p className="muted" role="status" data-testid="auth-notice">
                {props.authNotice}
              </p>
            ) : (
              <p className="muted">{props.prompt}</p>
            )}
          </div>
          <div className="unlock-account">
            <span className="unlock-account__avatar" aria-hidden data-user-text>
              {props.account.avatar}
            </span>
            <div className="unlock-account__text">
              <span className="unlock-account__label">{props.account.label}</span>
              <span className="unlock-account__email" data-testid="lock-email" data-user-text>
                {props.account.name}
              </span>
            </div>
          </div>
          {props.children}
          {/* Under the form, so that it pushes nothing the person is typing into. */}
          {props.authError ? (
            <div className="auth-error ui-alert" role="alert" data-testid="auth-error">
              {props.authError}
            </div>
          ) : null}
          <Button
            variant="ghost"
            className="ui-button--block unlock-switch"
            disabled={props.busy}
            onClick={() => void props.onUseAnotherAccount()}
            data-testid="use-another-account"
          >
            {t("common.useAnotherAccount")}
          </Button>
          <p className="auth-security-note">
            <ShieldCheck aria-hidden />
            {props.note}
          </p>
          <VersionFooter extra={props.footerExtra} />
        </div>
        {props.overlay}
      </main>
    </div>
  );
}
