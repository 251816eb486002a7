/**
 * How the program loaded this page, told by a mark in its address that the
 * page reads once at its start and drops:
 * - "renewed": started again in a fresh process right after the vault was
 *   opened in it;
 * - "recovered": its process ended by itself (a crash) and it was loaded
 *   again, which it says once.
 * Every page asks at its start whether the vault is open, and shows it if so.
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
