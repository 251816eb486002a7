import { useCallback, useRef, useState } from "react";
import { friendlyErrorMessage } from "../../shared/errors";

export type SettingsMessage = { text: string; tone: "error" | "info" } | null;

/** The dialog's one message line; an error that lands after closing is dropped. */
export function useSettingsMessage(open: boolean) {
  const [message, setMessage] = useState<SettingsMessage>(null);
  const openRef = useRef(open);
  openRef.current = open;
  const showError = useCallback((reason: unknown, describe: (reason: unknown) => string = friendlyErrorMessage) => {
    if (openRef.current) setMessage({ text: describe(reason), tone: "error" });
  }, []);
  const showInfo = useCallback((text: string) => setMessage(text ? { text, tone: "info" } : null), []);
  const clearMessage = useCallback(() => setMessage(null), []);
  return { message, showError, showInfo, clearMessage, openRef };
}
