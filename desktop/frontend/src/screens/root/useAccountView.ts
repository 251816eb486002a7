import { useCallback, useEffect, useRef, useState } from "react";
import { getDefaultVaultPath, isDeviceReady, restoreCloudSession } from "../../shared/bindings";
import { setVaultFolder } from "../../shared/errors";
import type { Ticket, GenerationCounter } from "../../shared/guardedAsync";
import { EMAIL_KEY, readStored, removeStored, writeStored } from "../../shared/storage";
import type { AuthMode } from "../auth/AuthScreen";
import { isLocalAccount } from "../auth/localVault";

export type AccountView = ReturnType<typeof useAccountView>;

/**
 * The account this page works for (its e-mail, kept for the next start, and
 * its vault file) and the sign-in card that shows for it while locked: which
 * card, and whether this device can unlock it without signing in again.
 */
export function useAccountView(guard: GenerationCounter) {
  const [authMode, showAuthMode] = useState<AuthMode>("login");
  const [deviceReady, setDeviceReady] = useState(false);
  const [email, setEmail] = useState(() => readStored(EMAIL_KEY) ?? "");
  const [vaultPath, setVaultPath] = useState("");
  const emailRef = useRef(email);
  emailRef.current = email;

  /** Set while a sign-in form runs; the account-view restore waits for it. */
  const authInFlight = useRef(false);
  /**
   * Counts the sign-in card's changes: a tab the person picked, or a flow's
   * next step, stands over a cloud restore that began before it.
   */
  const modeChanges = useRef(0);
  const setAuthMode = useCallback((mode: AuthMode) => {
    modeChanges.current += 1;
    showAuthMode(mode);
  }, []);
  /** Keeps the account for the next start and for the unlock window. */
  const rememberEmail = useCallback((account: string) => {
    setEmail(account);
    writeStored(EMAIL_KEY, account);
  }, []);

  const restoreAccountView = useCallback(
    async (candidate: string, ticket: Ticket = guard.ticket()) => {
      const account = candidate.trim();
      if (!account || authInFlight.current) return;
      const changes = modeChanges.current;
      const overtaken = () => ticket.stale || modeChanges.current !== changes;
      if (isLocalAccount(account)) {
        // A local vault has no cloud session to restore and no device secret to look for.
        rememberEmail(account);
        setDeviceReady(false);
        setAuthMode("local-unlock");
        return;
      }
      try {
        await restoreCloudSession(account);
        if (overtaken()) return;
        const ready = await isDeviceReady(account);
        if (overtaken()) return;
        rememberEmail(account);
        setDeviceReady(ready);
        showAuthMode(ready ? "unlock" : "login");
      } catch {
        // The sign-in card stays; the person can sign in again.
      }
    },
    [guard, rememberEmail, setAuthMode],
  );

  useEffect(() => {
    // The session's own path, taken with an open vault, stands.
    getDefaultVaultPath()
      .then((path) => setVaultPath((current) => current || path))
      .catch(() => setVaultPath((current) => current || "pemberdax.vault.json"));
    // Keys of an earlier version; the account view for a stored e-mail is restored once the page knows it is locked.
    removeStored("quarn_vaults");
    removeStored("quarn_vault_name");
  }, []);

  // A storage failure names the folder of the vault this page works on.
  useEffect(() => setVaultFolder(vaultPath), [vaultPath]);

  return {
    authMode,
    setAuthMode,
    deviceReady,
    setDeviceReady,
    email,
    emailRef,
    setEmail,
    rememberEmail,
    vaultPath,
    setVaultPath,
    authInFlight,
    restoreAccountView,
  };
}
