import { createHash, createHmac, randomBytes } from "node:crypto";
import { describe, expect, it } from "vitest";
import { computeTotp, decodeBase32Secret, groupTotpCode, hmacSha1, sha1Digest } from "../../src/model/totp";

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
function base32(bytes: Uint8Array): string {
  let bits = 0;
  let value = 0;
  let out = "";
  for (const byte of bytes) {
    value = (value << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += ALPHABET[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += ALPHABET[(value << (5 - bits)) & 31];
  return out;
}

// Independent TOTP on Node's HMAC, for comparison.
function nodeTotp(key: Buffer, seconds: number): string {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(seconds / 30)));
  const digest = createHmac("sha1", key).update(counter).digest();
  const offset = digest[19] & 15;
  return String((digest.readUInt32BE(offset) & 0x7fffffff) % 1_000_000).padStart(6, "0");
}

describe("computeTotp against RFC 6238 appendix B (SHA-1)", () => {
  const secret = base32(new TextEncoder().encode("12345678901234567890"));
  it.each([
    [59, "94287082"],
    [1111111109, "07081804"],
    [1111111111, "14050471"],
    [1234567890, "89005924"],
    [2000000000, "69279037"],
    [20000000000, "65353130"],
  ])("t=%i", (time, published) => {
    expect(computeTotp(secret, time).code).toBe(published.slice(-6));
  });
});

describe("computeTotp against Node's crypto", () => {
  it("agrees on random secrets and times", () => {
    for (let round = 0; round < 200; round++) {
      const key = randomBytes(1 + (round % 64));
      const time = Math.floor(Math.random() * 4_000_000_000);
      const secret = base32(key);
      // Keys whose base32 leaves spare bits decode to the same bytes.
      expect(Buffer.from(decodeBase32Secret(secret))).toEqual(key);
      expect(computeTotp(secret, time).code).toBe(nodeTotp(key, time));
    }
  });

  it("agrees with Node's SHA-1 and HMAC at block boundaries and for long keys", () => {
    for (const length of [0, 1, 55, 56, 63, 64, 65, 119, 120, 1000]) {
      const data = randomBytes(length);
      expect(Buffer.from(sha1Digest(data))).toEqual(createHash("sha1").update(data).digest());
      const key = randomBytes(length % 150);
      expect(Buffer.from(hmacSha1(key, data))).toEqual(createHmac("sha1", key).update(data).digest());
    }
  });
});

describe("secret decoding", () => {
  const plain = "JBSWY3DPEHPK3PXP";
  it.each(["jbswy3dpehpk3pxp", "JBSW Y3DP EHPK 3PXP", "JBSW-Y3DP-EHPK-3PXP", "JBSWY3DPEHPK3PXP====", " jbsw\ty3dp\nehpk 3pxp= "])(
    "%j gives the same code as the plain form",
    (variant) => {
      expect(computeTotp(variant, 1_700_000_000)).toEqual(computeTotp(plain, 1_700_000_000));
    },
  );

  it.each(["JBSW=Y3DP", "JBSWY3DP1", "JBSWY3DP8", "A", "", "   ", "----", "JBSW!Y3DP", "ÁBCD"])("%j is rejected", (bad) => {
    expect(() => computeTotp(bad, 0)).toThrow("Invalid TOTP secret");
  });
});

describe("code shape", () => {
  it("counts the remaining seconds from 30 down to 1", () => {
    expect(computeTotp("JBSWY3DPEHPK3PXP", 60).seconds_remaining).toBe(30);
    expect(computeTotp("JBSWY3DPEHPK3PXP", 89).seconds_remaining).toBe(1);
    expect(computeTotp("JBSWY3DPEHPK3PXP", 60).period).toBe(30);
  });

  it("pads small values with zeros", () => {
    // RFC vector at t=1111111109 truncates to 081804 after the leading "07".
    const secret = base32(new TextEncoder().encode("12345678901234567890"));
    let found = false;
    for (let t = 0; t < 3_000_000 && !found; t += 30) {
      const { code } = computeTotp(secret, t);
      expect(code).toHaveLength(6);
      if (code.startsWith("0")) found = true;
    }
    expect(found).toBe(true);
    expect(groupTotpCode("012345")).toBe("012 345");
  });
});
