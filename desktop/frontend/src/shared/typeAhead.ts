/**
 * Keys typed before the screen they are meant for is drawn: a standby page
 * has the keyboard from the moment the program hands it the window, a moment
 * before it shows the vault. What is typed meanwhile (characters, and
 * Backspace over them) is kept here, and the search field that opens with
 * the vault takes it; the rest of the keys (shortcuts, Enter, Tab) do
 * nothing in a page that shows nothing yet.
 */
let typed = "";
let holding = false;

function onKey(event: KeyboardEvent): void {
  if (event.isComposing || event.ctrlKey || event.metaKey || event.altKey) return;
  if (event.key.length === 1) typed += event.key;
  else if (event.key === "Backspace") typed = typed.slice(0, -1);
  else return;
  event.preventDefault();
}

/** Keeps what is typed from now on, until it is taken. */
export function holdTypedKeys(): void {
  if (holding) return;
  holding = true;
  window.addEventListener("keydown", onKey, true);
}

/** What was typed since the keys were held (none if they were not), and lets the keys go. */
export function takeTypedKeys(): string {
  if (holding) window.removeEventListener("keydown", onKey, true);
  holding = false;
  const text = typed;
  typed = "";
  return text;
}
