import { useEffect, useState, type FormEvent } from "react";
import { Button, Dialog, Field, Form, Input, Select } from "../../shared/controls";
import { useLanguage } from "../../shared/i18n";
import { displayVaultName, vaultKindLabel } from "../../model/items";
import type { VaultEntry, VaultInfo, VaultKind } from "../../shared/types";

const CREATABLE_KINDS: VaultKind[] = ["work", "dev", "custom"];

export function VaultRecordDialog({
  open,
  onClose,
  onCreate,
  moveEntry,
  vaults,
  onCloseMove,
  onMove,
}: {
  open: boolean;
  onClose: () => void;
  onCreate: (name: string, kind: VaultKind) => void;
  moveEntry: VaultEntry | null;
  vaults: VaultInfo[];
  onCloseMove: () => void;
  onMove: (vaultId: string) => void;
}) {
  const { t } = useLanguage();
  const [name, setName] = useState("");
  const [kind, setKind] = useState<VaultKind>("work");
  const [target, setTarget] = useState("");
  useEffect(() => {
    if (open) {
      setName("");
      setKind("work");
    }
  }, [open]);
  useEffect(() => {
    if (moveEntry) setTarget(moveEntry.vault_id || "personal");
  }, [moveEntry]);

  const submitCreate = (event: FormEvent) => {
    event.preventDefault();
    if (name.trim()) onCreate(name, kind);
  };
  const submitMove = (event: FormEvent) => {
    event.preventDefault();
    if (target) onMove(target);
  };

  return (
    <>
      <Dialog open={open} title={t("common.createPersonalEnvironment")} onClose={onClose} closeTestId="vault-create-close">
        <Form className="form-stack" onSubmit={submitCreate} data-testid="vault-create-form">
          <p className="muted">{t("common.personalEnvDescription")}</p>
          <Field label={t("common.environmentKind")} htmlFor="vault-kind">
            <Select id="vault-kind" value={kind} onChange={(event) => setKind(event.target.value as VaultKind)}>
              {CREATABLE_KINDS.map((option) => (
                <option key={option} value={option}>
                  {vaultKindLabel(option)}
                </option>
              ))}
            </Select>
          </Field>
          <Field label={t("common.environmentName")} htmlFor="vault-name">
            <Input
              id="vault-name"
              required
              autoFocus
              value={name}
              placeholder={t("common.envNamePlaceholder")}
              onChange={(event) => setName(event.target.value)}
              data-testid="vault-name-input"
            />
          </Field>
          <div className="form-actions">
            <Button type="submit" data-testid="vault-create-submit">
              {t("common.createPersonalEnvironment")}
            </Button>
          </div>
        </Form>
      </Dialog>
      <Dialog open={moveEntry !== null} title={t("common.moveToPersonalEnv")} onClose={onCloseMove} closeTestId="move-entry-close">
        <Form className="form-stack" onSubmit={submitMove}>
          <p className="muted">{t("common.moveEntryToEnv", { name: moveEntry?.name ?? "" })}</p>
          <Field label={t("common.destinationEnvironment")} htmlFor="move-target">
            <Select id="move-target" required value={target} onChange={(event) => setTarget(event.target.value)}>
              {vaults.map((record) => (
                <option key={record.id} value={record.id}>
                  {`${displayVaultName(record.name)} (${vaultKindLabel(record.kind)})`}
                </option>
              ))}
            </Select>
          </Field>
          <div className="form-actions">
            <Button type="submit">{t("common.moveToPersonalEnv")}</Button>
          </div>
        </Form>
      </Dialog>
    </>
  );
}
