import { useEffect, useRef } from "react";
import { recordUserActivity } from "../../shared/bindings";

const ACTIVITY_EVERY_MS = 10_000;

/** While the vault is open, the person's clicks, keys and touches feed the idle lock, one report at most every ten seconds. */
export function useActivityReports(unlocked: boolean) {
  const lastActivity = useRef(0);

  useEffect(() => {
    if (!unlocked) return;
    const report = () => {
      const now = Date.now();
      if (lastActivity.current && now - lastActivity.current < ACTIVITY_EVERY_MS) return;
      lastActivity.current = now;
      // Only feeds the idle lock; a missed report at worst locks a little early.
      recordUserActivity().catch(() => undefined);
    };
    const options = { passive: true } as const;
    window.addEventListener("mousedown", report, options);
    window.addEventListener("keydown", report, options);
    window.addEventListener("touchstart", report, options);
    return () => {
      window.removeEventListener("mousedown", report);
      window.removeEventListener("keydown", report);
      window.removeEventListener("touchstart", report);
    };
  }, [unlocked]);
}
