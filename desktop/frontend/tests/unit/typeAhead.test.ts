import { beforeEach, describe, expect, it, vi } from "vitest";

// The page's window, with its key listeners (capturing or not, as one).
class FakeWindow {
  private readonly listeners = new Set<(event: Event) => void>();
  addEventListener(_type: string, listener: (event: Event) => void) {
    this.listeners.add(listener);
  }
  removeEventListener(_type: string, listener: (event: Event) => void) {
    this.listeners.delete(listener);
  }
  dispatchEvent(event: Event) {
    this.listeners.forEach((listener) => listener(event));
  }
}

beforeEach(() => {
  vi.resetModules();
  (globalThis as Record<string, unknown>).window = new FakeWindow();
});

const load = () => import("../../src/shared/typeAhead");

// A key pressed in the page; whether the page's default for it was stopped.
function press(key: string, modifiers: { ctrlKey?: boolean; altKey?: boolean; isComposing?: boolean } = {}): boolean {
  const event = new Event("keydown", { cancelable: true });
  Object.assign(event, { key, ctrlKey: false, metaKey: false, altKey: false, isComposing: false, ...modifiers });
  window.dispatchEvent(event);
  return event.defaultPrevented;
}

describe("keys typed ahead", () => {
  it("keeps the characters typed, and Backspace over them, until they are taken", async () => {
    const { holdTypedKeys, takeTypedKeys } = await load();
    holdTypedKeys();
    holdTypedKeys();
    for (const key of ["q", "u", "x", "Backspace", "i", " ", "é"]) expect(press(key)).toBe(true);
    expect(takeTypedKeys()).toBe("qui é");
    // Taken once; what is typed afterwards is the page's own.
    expect(press("z")).toBe(false);
    expect(takeTypedKeys()).toBe("");
  });

  it("lets shortcuts, composition and keys that type nothing through", async () => {
    const { holdTypedKeys, takeTypedKeys } = await load();
    holdTypedKeys();
    expect(press("k", { ctrlKey: true })).toBe(false);
    expect(press("a", { altKey: true })).toBe(false);
    expect(press("a", { isComposing: true })).toBe(false);
    expect(press("Enter")).toBe(false);
    expect(press("Tab")).toBe(false);
    expect(takeTypedKeys()).toBe("");
  });

  it("holds nothing in a page that did not ask", async () => {
    const { takeTypedKeys } = await load();
    expect(press("a")).toBe(false);
    expect(takeTypedKeys()).toBe("");
  });
});
