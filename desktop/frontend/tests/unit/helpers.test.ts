import { describe, expect, it } from "vitest";
import {
  environmentRevisionKey,
  environmentRunCommand,
  isValidEnvironmentVariable,
  parsePairingCode,
  shareLinkUrlOn,
} from "../../src/shared/helpers";
import { GenerationCounter } from "../../src/shared/guardedAsync";

describe("parsePairingCode", () => {
  it.each([
    ["", "", ""],
    ["   ", "", ""],
    ["  abc123  ", "abc123", ""],
    ['{"pairing_id":" p1 ","pairing_secret":" s1 "}', "p1", "s1"],
    ['{"type":"pemberdax-pair","pairing_id":"p2"}', "p2", ""],
    ['{"pairing_id":null,"pairing_secret":42}', "", "42"],
    ["{not json", "{not json", ""],
    ["  {broken  ", "{broken", ""],
    ["[1,2]", "[1,2]", ""],
  ])("%j", (text, pairingId, pairingSecret) => {
    expect(parsePairingCode(text)).toEqual({ pairingId, pairingSecret });
  });
});

describe("share link address", () => {
  it("encodes the id as a URI component and keeps the token raw in the fragment", () => {
    expect(shareLinkUrlOn("https://cloud.example", "a b/c", "tok+/=")).toBe("https://cloud.example/share/l/a%20b%2Fc#tok+/=");
  });
});

describe("environments", () => {
  it.each([
    ["3F2504E0-4F89-11D3-9A0C-0305E82C3301", true],
    ["3f2504e0-4f89-11d3-9a0c-0305e82c3301", true],
    ["{3f2504e0-4f89-11d3-9a0c-0305e82c3301}", false],
    ["3f2504e0-4f89-11d3-9a0c-0305e82c330", false],
    ["abc; rm -rf /", false],
  ])("run command for %j", (id, valid) => {
    if (valid) expect(environmentRunCommand(id)).toBe(`fw run --environment ${id} -- npm run dev`);
    else expect(() => environmentRunCommand(id)).toThrow("Invalid environment ID");
  });

  it.each([
    ["_A1", "x", true],
    ["1ABC", "x", false],
    ["API_KEY", "a\u0000b", false],
    ["with-dash", "x", false],
    ["a", "", true],
  ])("variable %j = %j", (name, value, valid) => {
    expect(isValidEnvironmentVariable(name, value)).toBe(valid);
  });

  it("builds a revision key independent of order", () => {
    expect(environmentRevisionKey([{ id: "b", updated_at: "2" }, { id: "a" }])).toBe("a:|b:2");
    expect(environmentRevisionKey([{ id: "a" }, { id: "b", updated_at: "2" }])).toBe("a:|b:2");
    // Code-unit order: upper case sorts before lower case.
    expect(environmentRevisionKey([{ id: "b" }, { id: "B" }])).toBe("B:|b:");
    expect(environmentRevisionKey(null)).toBe("");
    expect(environmentRevisionKey({ id: "a" })).toBe("");
    expect(environmentRevisionKey([])).toBe("");
  });
});

describe("GenerationCounter", () => {
  it("accepts only the current generation", () => {
    const counter = new GenerationCounter();
    const first = counter.capture();
    expect(counter.accepts(first)).toBe(true);
    counter.invalidate();
    expect(counter.accepts(first)).toBe(false);
    expect(counter.accepts(counter.capture())).toBe(true);
  });
});
