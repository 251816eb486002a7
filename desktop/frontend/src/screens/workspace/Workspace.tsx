import { useState } from "react";
import { Dialog } from "../../shared/controls";
import { useLanguage } from "../../shared/i18n";
import { AgentConsentDialogs } from "../agents/AgentConsentDialogs";
import { AuthenticatorScreen } from "../authenticator/AuthenticatorScreen";
import { DeveloperScreen } from "../developer/DeveloperScreen";
import { EnvironmentsScreen } from "../environments/EnvironmentsScreen";
import { CsvImportDialog } from "../import/CsvImportDialog";
import { SecurityCentre } from "../security/SecurityCentre";
import { SettingsDialog } from "../settings/SettingsDialog";
import { SharingDialogs } from "../sharing/SharingDialogs";
import { ItemEditor } from "./ItemEditor";
import { ItemList } from "./ItemList";
import { ItemPanel } from "./ItemPanel";
import { ResizableSplit } from "./ResizableSplit";
import { Sidebar } from "./Sidebar";
import { displayVaultName } from "../../model/items";
import { isLocalAccount } from "../auth/localVault";
import { DeleteEntryDialog } from "./DeleteEntryDialog";
import { runEntryAction } from "./entryActions";
import type { VaultEntry } from "../../shared/types";
import type { EntryAction, ShareRequest, WorkspaceProps, WorkspaceDialogs } from "./types";

export function Workspace(props: WorkspaceProps) {
  const { t } = useLanguage();
  const [shareRequest, setShareRequest] = useState<ShareRequest | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [csvImportOpen, setCsvImportOpen] = useState(false);
  const [deleting, setDeleting] = useState<VaultEntry | null>(null);
  const dialogs: WorkspaceDialogs = {
    share: setShareRequest,
    confirmDelete: setDeleting,
    openSettings: () => setSettingsOpen(true),
    openCsvImport: () => setCsvImportOpen(true),
  };
  const inner = { ...props, dialogs };
  const onEntryAction = (id: string, action: EntryAction) => runEntryAction(props, dialogs, id, action);
  const activeVault = props.vaults.find((record) => record.id === props.activeVaultId);
  let main;
  switch (props.section) {
    case "security":
      main = <SecurityCentre {...inner} />;
      break;
    case "authenticator":
      main = <AuthenticatorScreen {...inner} />;
      break;
    case "environments":
      main = <EnvironmentsScreen {...inner} />;
      break;
    case "developer":
      main = <DeveloperScreen {...inner} />;
      break;
    default:
      main = (
        <ResizableSplit
          main={
            <ItemList
              scope={props.scope}
              shareUnavailable={isLocalAccount(props.email)}
              // A local vault's only vault record leaves nowhere to move to.
              moveUnavailable={isLocalAccount(props.email) && props.vaults.length < 2}
              recentCopiedEntries={props.recentCopied}
              search={props.search}
              filter={props.categoryFilter}
              listTab={props.listTab}
              vaultName={activeVault ? displayVaultName(activeVault.name) : ""}
              selectedId={props.selectedEntry?.id ?? null}
              totalInVault={props.index.countPerVault[props.activeVaultId] ?? 0}
              onSelect={props.actions.select}
              onAdd={() => props.actions.newItem()}
              // A failed save is on screen already: the save path shows it before it rejects.
              onToggleFavorite={(id) => void props.actions.toggleFavorite(id).catch(() => undefined)}
              onEntryAction={onEntryAction}
              // An editor open beside the list keeps what is typed into it.
              onSelectionHidden={() => props.panelMode === "view" && props.actions.clearSelection()}
            />
          }
          panel={<ItemPanel {...inner} onEntryAction={onEntryAction} />}
        />
      );
  }
  return (
    <div className="quarn-app-shell" data-testid="workspace">
      <Sidebar {...inner} />
      <main className="workspace-main">{main}</main>
      <SharingDialogs {...inner} request={shareRequest} onClose={() => setShareRequest(null)} />
      <SettingsDialog
        {...inner}
        open={settingsOpen}
        onClose={() => setSettingsOpen(false)}
        onImportCsv={() => {
          setSettingsOpen(false);
          setCsvImportOpen(true);
        }}
      />
      <CsvImportDialog {...inner} open={csvImportOpen} onClose={() => setCsvImportOpen(false)} />
      <Dialog open={props.editorOverScreen} title={t("common.addSecret")} onClose={props.actions.cancelEdit} closeTestId="editor-dialog-close" size="lg">
        <ItemEditor
          values={props.editorValues}
          setValues={props.actions.setEditorValues}
          mode={props.panelMode === "edit" ? "edit" : "new"}
          onSave={props.actions.saveEditor}
          onCancel={props.actions.cancelEdit}
          onGenerate={props.actions.generatePassword}
          inDialog
        />
      </Dialog>
      <AgentConsentDialogs {...inner} />
      <DeleteEntryDialog
        entry={deleting}
        local={isLocalAccount(props.email)}
        onCancel={() => setDeleting(null)}
        onConfirm={(id) => {
          setDeleting(null);
          // As above: the save path shows a failed save.
          void props.actions.deleteEntry(id).catch(() => undefined);
        }}
      />
    </div>
  );
}
