/** Fades the document's boot splash out and drops it; nothing when it is gone. */
export function hideBootSplash(): void {
  const splash = document.getElementById("boot-splash");
  if (!splash) return;
  splash.classList.add("boot-splash--hide");
  window.setTimeout(() => splash.remove(), 220);
}

/** Drops the boot splash at once. */
export function dropBootSplash(): void {
  document.getElementById("boot-splash")?.remove();
}
