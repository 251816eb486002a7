// The page's local storage, which both windows share. It may be missing or
// refuse (disabled, full): reads then answer undefined and writes are dropped,
// so the value lives in the page only.

/** The e-mail address of the account set up on this device. */
export const EMAIL_KEY = "quarn_email";

function area(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The stored text: null when nothing is stored, undefined when storage cannot be read. */
export function readStored(key: string): string | null | undefined {
  const store = area();
  if (!store) return undefined;
  try {
    return store.getItem(key);
  } catch {
    return undefined;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    area()?.setItem(key, value);
  } catch {
    // Storage full or disabled.
  }
}

export function removeStored(key: string): void {
  try {
    area()?.removeItem(key);
  } catch {
    // Nothing stored anyway.
  }
}
