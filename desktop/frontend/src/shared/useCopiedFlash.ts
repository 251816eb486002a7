import { useCallback, useEffect, useRef, useState } from "react";

/**
 * The "copied" mark beside a copy button: on when marked, off again after
 * `ms` (a new mark starts the wait over) and when the component goes.
 */
export function useCopiedFlash(ms: number): [copied: boolean, mark: () => void, clear: () => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | null>(null);
  const clear = useCallback(() => {
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = null;
    setCopied(false);
  }, []);
  const mark = useCallback(() => {
    if (timer.current !== null) window.clearTimeout(timer.current);
    setCopied(true);
    timer.current = window.setTimeout(() => {
      timer.current = null;
      setCopied(false);
    }, ms);
  }, [ms]);
  useEffect(() => clear, [clear]);
  return [copied, mark, clear];
}
