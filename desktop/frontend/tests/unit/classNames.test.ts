import { describe, expect, it } from "vitest";
import { mergeClassNames } from "../../src/shared/classNames";

describe("mergeClassNames", () => {
  it.each([
    [["a", "b"], "a b"],
    [["a", ["b", ["c"]], { d: true, e: false, f: null }], "a b c d"],
    [["  a   b ", "", null, undefined, false], "a b"],
    [["a", "a"], "a"],
    // A caller's utility class of the same family overrides the control's.
    [["u-mt-2 x", "u-mt-4"], "x u-mt-4"],
    [["u-px-2", "u-py-3", "u-px-1"], "u-py-3 u-px-1"],
  ] as const)("%j", (input, expected) => {
    expect(mergeClassNames(...(input as unknown as Parameters<typeof mergeClassNames>))).toBe(expected);
  });
});
