import { describe, expect, it } from "vitest";
import { parseOtpauthUri, unsupportedOtpauth } from "../../src/model/otpauth";

describe("parseOtpauthUri", () => {
  it.each([
    ["otpauth://totp/ACME:alice?secret=JBSW&issuer=Other", { issuer: "Other", account: "alice" }],
    ["otpauth://totp/ACME:alice?secret=JBSW", { issuer: "ACME", account: "alice" }],
    ["otpauth://totp/alice?secret=JBSW", { issuer: "", account: "alice" }],
    ["otpauth://totp/a:b:c?secret=JBSW", { issuer: "a", account: "b" }],
    ["otpauth://totp/Big%20Corp%3Aana%40example.com?secret=JBSW", { issuer: "Big Corp", account: "ana@example.com" }],
    ["otpauth://totp/?secret=JBSW&issuer=Only", { issuer: "Only", account: "" }],
    ["OTPAUTH://TOTP/x?secret=a+b%2Bc", { type: "totp", secret: "a b+c" }],
    ["otpauth://hotp/x?secret=JBSW&digits=8&period=60", { type: "hotp", digits: 8, period: 60 }],
    ["otpauth://totp/x?secret=JBSW&digits=0&period=abc", { digits: 6, period: 30, algorithm: "SHA1" }],
    ["otpauth://totp/x?secret=JBSW&algorithm=sha256", { algorithm: "SHA256" }],
  ])("%s", (uri, expected) => {
    expect(parseOtpauthUri(uri)).toMatchObject(expected);
  });

  it.each([
    "http://totp/x?secret=JBSW",
    "otpauth://totp/x",
    "otpauth://totp/x?secret=",
    "otpauth://totp/bad%E0%A4%A?secret=JBSW",
    "JBSWY3DPEHPK3PXP",
    "not a uri at all",
  ])("%s is no otpauth URI", (text) => {
    expect(parseOtpauthUri(text)).toBeNull();
  });

  // The WHATWG URL of Node reads the same generated URIs: issuer and account
  // must come back exactly as they were percent-encoded into the label.
  it("round-trips labels and parameters encoded by URLSearchParams and encodeURIComponent", () => {
    const names = ["ACME", "Big Corp", "Zé & Filhos", "a+b", "100%", "東京", "x/y", "#tag", "?"];
    for (const issuer of names) {
      for (const account of names) {
        const params = new URLSearchParams({ secret: "JBSW Y3DP", issuer });
        const uri = `otpauth://totp/${encodeURIComponent(issuer)}:${encodeURIComponent(account)}?${params}`;
        const parsed = parseOtpauthUri(uri);
        expect(parsed, uri).toMatchObject({ secret: "JBSW Y3DP", issuer, account: account.split(":")[0] });
        expect(new URL(uri).searchParams.get("issuer")).toBe(parsed!.issuer);
      }
    }
  });
});

describe("unsupportedOtpauth", () => {
  const parse = (query: string, type = "totp") => parseOtpauthUri(`otpauth://${type}/x?secret=JBSW${query}`)!;
  it.each([
    ["", "totp", null],
    ["&digits=6&period=30&algorithm=SHA1", "totp", null],
    ["&digits=8", "totp", { reason: "digits", value: 8 }],
    ["&period=60", "totp", { reason: "period", value: 60 }],
    ["&algorithm=SHA512", "totp", { reason: "algorithm", value: "SHA512" }],
    ["", "hotp", { reason: "type", value: "hotp" }],
  ])("query %j of type %s", (query, type, expected) => {
    expect(unsupportedOtpauth(parse(query, type))).toEqual(expected);
  });
});
