/**
 * How the program loaded this page, told by a mark in its address that the
 * page reads once at its start and drops:
 * - "renewed": started again in a fresh process right after the vault was
 *   opened in it, so it shows the open vault again;
 * - "recovered": its process ended by itself (a crash) and it was loaded
 *   again in the session's state, which it says once.
 * Any other page starts on the lock screen, whatever the back end holds.
 */
export type PageStart = "renewed" | "recovered" | null;

const MARKS: Readonly<Record<string, PageStart>> = { "#renewed": "renewed", "#recovered": "recovered" };

let taken: PageStart | undefined;

export function pageStart(): PageStart {
  if (taken === undefined) {
    taken = MARKS[window.location.hash] ?? null;
    if (taken) window.history.replaceState(null, "", window.location.pathname + window.location.search);
  }
  return taken;
}

/** Whether the page comes back in the session's state: the vault it shows if open. */
export const resumesSession = (): boolean => pageStart() !== null;
