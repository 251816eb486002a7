import { afterEach, describe, expect, it, vi } from "vitest";
import { readStored, removeStored, writeStored } from "../../src/shared/storage";

function memoryStorage(): Storage {
  const values = new Map<string, string>();
  return {
    get length() {
      return values.size;
    },
    clear: () => values.clear(),
    getItem: (key) => values.get(key) ?? null,
    key: (index) => [...values.keys()][index] ?? null,
    removeItem: (key) => void values.delete(key),
    setItem: (key, value) => void values.set(key, String(value)),
  };
}

const refusing = {
  getItem: () => {
    throw new Error("SecurityError");
  },
  setItem: () => {
    throw new Error("QuotaExceededError");
  },
  removeItem: () => {
    throw new Error("SecurityError");
  },
} as unknown as Storage;

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("stored values", () => {
  it("writes, reads and removes through the page's storage", () => {
    vi.stubGlobal("window", { localStorage: memoryStorage() });
    expect(readStored("quarn_email")).toBeNull();
    writeStored("quarn_email", "ana@example.com");
    expect(readStored("quarn_email")).toBe("ana@example.com");
    removeStored("quarn_email");
    expect(readStored("quarn_email")).toBeNull();
  });

  it.each([
    ["no window", undefined],
    ["no storage", {}],
    ["storage that refuses", { localStorage: refusing }],
    [
      "storage that cannot be reached",
      Object.defineProperty({}, "localStorage", {
        get() {
          throw new Error("SecurityError");
        },
      }),
    ],
  ])("%s: reads answer undefined and writes are dropped", (_name, page) => {
    vi.stubGlobal("window", page);
    expect(() => writeStored("quarn_theme", "dark")).not.toThrow();
    expect(() => removeStored("quarn_theme")).not.toThrow();
    expect(readStored("quarn_theme")).toBeUndefined();
  });
});
