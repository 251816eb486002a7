import { beforeEach, describe, expect, it, vi } from "vitest";

// The page's address as the program loaded it; replaceState rewrites it.
let address = { hash: "", pathname: "/index.html", search: "" };
const replaced: string[] = [];

beforeEach(() => {
  vi.resetModules();
  replaced.length = 0;
  (globalThis as Record<string, unknown>).window = {
    location: address,
    history: {
      replaceState: (_state: unknown, _title: string, url: string) => {
        replaced.push(url);
        address.hash = "";
      },
    },
  };
});

const load = () => import("../../src/shared/pageRecovery");

describe("the page's start mark", () => {
  it.each([
    { hash: "#standby", start: "standby", dropped: true },
    { hash: "#recovered", start: "recovered", dropped: true },
    // A page the program did not mark, or marked otherwise, has no mark.
    { hash: "", start: null, dropped: false },
    { hash: "#standbyx", start: null, dropped: false },
    { hash: "#STANDBY", start: null, dropped: false },
    // A mark of an earlier version means nothing now.
    { hash: "#renewed", start: null, dropped: false },
  ])("$hash reads as $start", async ({ hash, start, dropped }) => {
    address = { hash, pathname: "/index.html", search: "?a=1" };
    (globalThis as { window: { location: unknown } }).window.location = address;
    const { pageStart } = await load();
    expect(pageStart()).toBe(start);
    expect(replaced).toEqual(dropped ? ["/index.html?a=1"] : []);
  });

  it("is taken once: a later look gives the same answer without the address", async () => {
    address = { hash: "#standby", pathname: "/index.html", search: "" };
    (globalThis as { window: { location: unknown } }).window.location = address;
    const { pageStart } = await load();
    expect(pageStart()).toBe("standby");
    address.hash = "#recovered";
    expect(pageStart()).toBe("standby");
    expect(replaced).toHaveLength(1);
  });
});
