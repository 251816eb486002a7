import { useEffect } from "react";
import { dropBootSplash, hideBootSplash } from "../../shared/bootSplash";
import { pageStart } from "../../shared/pageRecovery";
import { setFailureReporter } from "../../shared/failureReport";
import { useLanguage } from "../../shared/i18n";
import { useGuardedAsync } from "../../shared/guardedAsync";
import { takeTypedKeys } from "../../shared/typeAhead";
import { AuthScreen } from "../auth/AuthScreen";
import { Workspace } from "../workspace/Workspace";
import { UpdateNotice } from "../update/UpdateNotice";
import { PairingRequestDialog } from "../dialogs/PairingRequestDialog";
import { VaultRecordDialog } from "../dialogs/VaultRecordDialog";
import { PasswordPromptDialog } from "../dialogs/PasswordPromptDialog";
import { useEntryOperations } from "./useEntryOperations";
import { usePendingRequests } from "./usePendingRequests";
import { useSignInFlow } from "./useSignInFlow";
import { useUpdateNotice } from "./useUpdateNotice";
import { useVaultSession } from "./useVaultSession";
import { useWorkspaceView } from "./useWorkspaceView";

/**
 * The main window's root: the sign-in screens while locked, the workspace
 * and its dialogs once unlocked. Every answer of the back end is dropped when
 * the page generation moved (a lock or an account change) while it was pending.
 */
export function AppRoot() {
  const { t } = useLanguage();
  const guard = useGuardedAsync();
  // Each part clears what it keeps for the session; the parts are made below.
  const session = useVaultSession(guard, () => {
    view.reset();
    signIn.reset();
    requests.reset();
  });
  const view = useWorkspaceView(session.vault);
  const signIn = useSignInFlow(guard, session, view.clearSelection);
  const requests = usePendingRequests(session.setStatusMessage);
  const update = useUpdateNotice(session.setStatusMessage);
  const operations = useEntryOperations(guard, session, view);
  const { setStatusMessage } = session;
  useEffect(() => {
    setFailureReporter(setStatusMessage);
    return () => setFailureReporter(null);
  }, [setStatusMessage]);

  useEffect(() => {
    if (!session.started || session.standby) return;
    // A standby's splash goes at once: it may be in front already, and no
    // splash fades over the vault.
    if (pageStart() === "standby") dropBootSplash();
    else hideBootSplash();
    // Keys typed ahead that no search field took (a lock screen shows) are dropped.
    takeTypedKeys();
  }, [session.started, session.standby]);

  // The boot splash stays until the page knows which screen to show; a
  // standby shows none before the open vault.
  if (!session.started || session.standby) return null;
  if (!session.unlocked) {
    return (
      <>
        <AuthScreen {...signIn.screen} />
        <PasswordPromptDialog
          open={signIn.prompt.open}
          title={t("auth.replaceFromRemote")}
          onSubmit={signIn.prompt.onSubmit}
          onCancel={signIn.prompt.onCancel}
        />
      </>
    );
  }

  return (
    <>
      <Workspace
        vault={session.vault}
        email={session.email}
        vaultPath={session.vaultPath}
        {...view.state}
        statusMessage={session.statusMessage}
        syncStatus={session.syncStatus}
        syncProblem={session.syncProblem}
        agentRegisterRequest={requests.agentRegisterRequest}
        agentRequest={requests.agentRequest}
        actions={{
          ...view.actions,
          ...operations.actions,
          lock: () => void session.lock(),
          refreshVault: () => session.refreshVault(),
          backEndChanged: session.backEndChanged,
          syncNow: session.syncFromSettings,
          removeAccount: session.removeAccount,
          masterPasswordChanged: () => session.setStatusMessage(t("common.masterPasswordUpdated")),
          setStatusMessage: session.setStatusMessage,
          dismissAgentRegisterRequest: requests.dismissAgentRegisterRequest,
          dismissAgentRequest: requests.dismissAgentRequest,
        }}
      />
      <VaultRecordDialog
        open={view.createVaultOpen}
        onClose={() => view.setCreateVaultOpen(false)}
        onCreate={operations.createVault}
        moveEntry={view.moveEntryId ? view.state.index.byId.get(view.moveEntryId) ?? null : null}
        vaults={view.state.vaults}
        onCloseMove={() => view.setMoveEntryId(null)}
        onMove={operations.moveSelected}
      />
      <PairingRequestDialog {...requests.pairing} />
      <UpdateNotice {...update} />
    </>
  );
}
