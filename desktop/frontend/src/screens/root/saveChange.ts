// One save of the page's working copy, made again on a fresh read when the back end cannot place it.
import { normalizeVault } from "../../model/items";
import { failureKind } from "../../shared/errors";
import type { VaultDocument } from "../../shared/types";
import { rebaseChange } from "./vaultChanges";

/** What a save asks of the back end, for this page. */
export interface SaveCalls {
  save(vault: VaultDocument, base: string | undefined): Promise<{ view_mark?: string } | null>;
  read(): Promise<VaultDocument | null>;
}

/** The mark of the copy the back end now holds, and the entries changed both here and there. */
export interface Saved {
  mark: string | undefined;
  both: string[];
}

/**
 * Saves `next`, the change made on `before`, naming `base`, the back end's copy `before` was made from.
 * When the back end cannot tell what the change was (it no longer knows that copy, and the vault changed
 * since), the vault is read again and the change made again on it, which `show` puts on screen; only a
 * failure after that reaches the caller.
 */
export async function saveChange(
  before: VaultDocument,
  next: VaultDocument,
  base: string | undefined,
  calls: SaveCalls,
  show: (vault: VaultDocument) => void,
): Promise<Saved> {
  try {
    const answer = await calls.save(next, base);
    return { mark: answer?.view_mark, both: [] };
  } catch (reason) {
    if (failureKind(reason) !== "stale_context") throw reason;
    const fresh = await calls.read();
    if (!fresh) throw reason;
    const { view_mark: mark, ...current } = fresh;
    const again = rebaseChange(before, next, normalizeVault(current));
    show(again.vault);
    const answer = await calls.save(again.vault, mark);
    return { mark: answer?.view_mark, both: again.both };
  }
}
