/**
 * How the program loaded this page, told by a mark in its address that the
 * page reads once at its start and drops:
 * - "standby": loaded out of sight while the vault is locked, to take the
 *   window over from the page the vault is opened in; it shows no screen
 *   until the program hands it the window, then the open vault;
 * - "recovered": its process ended by itself (a crash) and it was loaded
 *   again, which it says once.
 * Every page asks at its start whether the vault is open, and shows it if so.
 */
export type PageStart = "standby" | "recovered" | null;

const MARKS: Readonly<Record<string, PageStart>> = { "#standby": "standby", "#recovered": "recovered" };

let taken: PageStart | undefined;

export function pageStart(): PageStart {
  if (taken === undefined) {
    taken = MARKS[window.location.hash] ?? null;
    if (taken) window.history.replaceState(null, "", window.location.pathname + window.location.search);
  }
  return taken;
}
