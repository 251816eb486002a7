// Reading CSV exports of other password managers into entry forms. One set
// of rules for every source: the column names of the common exports, in
// English and Portuguese, are all tried in the same order.
import type { Category, VaultEntry } from "../shared/types";
import { emptyEntryForm, type EntryForm } from "./items";

export type ImportSource = "generic" | "bitwarden" | "lastpass" | "1password";
export const IMPORT_SOURCES: readonly ImportSource[] = ["generic", "bitwarden", "lastpass", "1password"];

/** Lower-cased header name to trimmed cell; a Map, so no header can reach an object's prototype. */
export type CsvRow = Map<string, string>;

const COLUMNS = {
  name: ["name", "title", "nome", "folder", "login_uri"],
  username: ["username", "login_username", "email", "usuario"],
  password: ["password", "login_password", "senha"],
  url: ["url", "login_uri", "website", "uri", "hostname"],
  totp: ["totp", "otp", "one-time password", "authenticator"],
  notes: ["notes", "note", "extra", "observacoes"],
  fullName: ["full_name", "fullname", "full name", "nome completo", "name"],
  identityEmail: ["identity_email", "email", "e-mail"],
  phone: ["phone", "telefone", "tel"],
  document: ["document_id", "document", "passport", "passport number", "cpf", "rg"],
  address: ["address", "endereco", "endereço"],
  type: ["type", "category", "categoria"],
} as const;

/** Splits the text into records of cells. A quote toggles quoted reading wherever it stands; never fails. */
function splitCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false;
  const endField = () => {
    row.push(field);
    field = "";
  };
  const endRow = () => {
    endField();
    rows.push(row);
    row = [];
  };
  for (let i = 0; i < text.length; i++) {
    const char = text[i];
    if (quoted && char === '"' && text[i + 1] === '"') {
      field += '"';
      i++;
    } else if (char === '"') {
      quoted = !quoted;
    } else if (!quoted && char === ",") {
      endField();
    } else if (!quoted && (char === "\n" || char === "\r")) {
      if (char === "\r" && text[i + 1] === "\n") i++;
      endRow();
    } else {
      field += char;
    }
  }
  endRow();
  return rows;
}

const counts = (cells: string[]) => cells.some((cell) => cell.trim() !== "");

/** The rows after the header, each keyed by the lower-cased header names. */
export function parseCsvRows(text: string): CsvRow[] {
  const [header, ...body] = splitCsv(text).filter(counts);
  if (!header) return [];
  const names = header.map((name) => name.trim().toLowerCase());
  return body.map((cells) => {
    const row: CsvRow = new Map();
    names.forEach((name, at) => row.set(name, (cells[at] ?? "").trim()));
    return row;
  });
}

function firstValue(row: CsvRow, candidates: readonly string[]): string {
  for (const column of candidates) {
    const value = row.get(column);
    if (value) return value;
  }
  return "";
}

export function detectCategory(type: string, password: string, notes: string): Category {
  const text = type.trim().toLowerCase();
  const has = (...words: string[]) => words.some((word) => text.includes(word));
  if (has("identity", "identidade", "passport", "document")) return "Identity";
  if (has("card", "cart")) return "Card";
  if (has("note", "nota") || (password === "" && notes !== "")) return "Note";
  return "Login";
}

export function csvRowsToForms(rows: CsvRow[]): EntryForm[] {
  const forms: EntryForm[] = [];
  for (const row of rows) {
    const value = (column: keyof typeof COLUMNS) => firstValue(row, COLUMNS[column]);
    const password = value("password");
    const notes = value("notes");
    const category = detectCategory(value("type"), password, notes);
    const login = category === "Login";
    const identity = category === "Identity";
    const credentials = category === "Login" || category === "Card";
    const form: EntryForm = {
      ...emptyEntryForm(category),
      name:
        value("name") || value("url") || value("username") || (category === "Note" ? "Nota importada" : "Login importado"),
      username: credentials ? value("username") : "",
      password: credentials ? password : "",
      totp_secret: login ? value("totp") : "",
      url: login ? value("url") : "",
      identity_full_name: identity ? value("fullName") : "",
      identity_email: identity ? value("identityEmail") : "",
      identity_phone: identity ? value("phone") : "",
      identity_document_id: identity ? value("document") : "",
      identity_address: identity ? value("address") : "",
      notes,
    };
    const counted = [
      form.password,
      form.notes,
      form.username,
      form.url,
      form.identity_full_name,
      form.identity_email,
      form.identity_document_id,
    ];
    if (form.name.trim() !== "" && counted.some((text) => text !== "")) forms.push(form);
  }
  return forms;
}

/** Every source is read by the same rules; the choice only tells the person what they picked. */
export function readImportCsv(_source: ImportSource, text: string): EntryForm[] {
  return csvRowsToForms(parseCsvRows(text));
}

export interface ImportPreview {
  source: ImportSource;
  items: EntryForm[];
  totalRows: number;
  ignoredRows: number;
  duplicates: number;
}

const duplicateKey = (url: unknown, username: unknown, name: unknown) =>
  [url, username, name].map((part) => (part === null || part === undefined ? "" : String(part))).join("|").toLowerCase();

export function previewImport(source: ImportSource, text: string, existing: VaultEntry[]): ImportPreview {
  const items = readImportCsv(source, text);
  // Records that are not blank lines, read with the quotes: a cell holding a
  // line break does not count as two rows.
  const records = splitCsv(text).filter((cells) => cells.length > 1 || cells[0].trim() !== "").length;
  const totalRows = Math.max(0, records - 1);
  const known = new Set(existing.filter((entry) => !entry.deleted_at).map((entry) => duplicateKey(entry.url, entry.username, entry.name)));
  return {
    source,
    items,
    totalRows,
    ignoredRows: Math.max(0, totalRows - items.length),
    duplicates: items.filter((form) => known.has(duplicateKey(form.url, form.username, form.name))).length,
  };
}
