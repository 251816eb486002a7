/**
 * The program loads a page again with this mark when the page's process
 * ended by itself (a crash); the page says so once and drops the mark.
 */
const RECOVERED_MARK = "#recovered";

export function takeRecoveredMark(): boolean {
  if (window.location.hash !== RECOVERED_MARK) return false;
  window.history.replaceState(null, "", window.location.pathname + window.location.search);
  return true;
}
