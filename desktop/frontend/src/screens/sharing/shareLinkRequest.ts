import type { VaultEntry } from "../../shared/types";

// The share-link request: any component may open the link dialog with it.

type LinkListener = (entry: VaultEntry | null) => void;
let currentLinkRequest: VaultEntry | null = null;
const linkListeners = new Set<LinkListener>();

export const shareLinkRequest = {
  open(entry: VaultEntry): void {
    currentLinkRequest = entry;
    for (const listener of [...linkListeners]) listener(entry);
  },
  close(): void {
    currentLinkRequest = null;
    for (const listener of [...linkListeners]) listener(null);
  },
  subscribe(listener: LinkListener): () => void {
    linkListeners.add(listener);
    listener(currentLinkRequest);
    return () => linkListeners.delete(listener);
  },
};
