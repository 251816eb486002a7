// otpauth:// URIs as authenticator apps and sites hand them out.
import { TOTP_PERIOD } from "./totp";

export interface OtpauthUri {
  /** The URI's host part, e.g. "totp" or "hotp", lower-cased. */
  type: string;
  secret: string;
  issuer: string;
  account: string;
  digits: number;
  period: number;
  /** Upper-cased; "SHA1" when the URI names none. */
  algorithm: string;
}

function numberParam(params: URLSearchParams, name: string, fallback: number): number {
  const text = params.get(name);
  if (text === null || text.trim() === "") return fallback;
  const value = Number(text);
  return Number.isNaN(value) || value === 0 ? fallback : value;
}

/** The parts of an otpauth URI, or null when the text is none (then it is a plain secret). */
export function parseOtpauthUri(text: string): OtpauthUri | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== "otpauth:") return null;
  const params = url.searchParams;
  const secret = params.get("secret");
  if (!secret) return null;
  let label: string;
  try {
    label = decodeURIComponent(url.pathname.startsWith("/") ? url.pathname.slice(1) : url.pathname);
  } catch {
    return null;
  }
  const issuerParam = params.get("issuer") ?? "";
  let labelIssuer = issuerParam;
  let account = label;
  if (label.includes(":")) {
    const pieces = label.split(":");
    labelIssuer = pieces[0];
    account = pieces[1];
  }
  return {
    type: url.host.toLowerCase(),
    secret,
    issuer: issuerParam || labelIssuer || "",
    account: account || "",
    digits: numberParam(params, "digits", 6),
    period: numberParam(params, "period", TOTP_PERIOD),
    algorithm: (params.get("algorithm") ?? "").trim().toUpperCase() || "SHA1",
  };
}

export type UnsupportedOtpauth =
  | { reason: "type"; value: string }
  | { reason: "digits"; value: number }
  | { reason: "period"; value: number }
  | { reason: "algorithm"; value: string };

/**
 * What keeps the page from showing this URI's codes: the code generator
 * makes time-based, 6-digit, 30-second SHA-1 codes only, and any other code
 * would be wrong. Null when the URI fits.
 */
export function unsupportedOtpauth(uri: OtpauthUri): UnsupportedOtpauth | null {
  if (uri.type !== "totp") return { reason: "type", value: uri.type };
  if (uri.digits !== 6) return { reason: "digits", value: uri.digits };
  if (uri.period !== TOTP_PERIOD) return { reason: "period", value: uri.period };
  if (uri.algorithm !== "SHA1") return { reason: "algorithm", value: uri.algorithm };
  return null;
}
