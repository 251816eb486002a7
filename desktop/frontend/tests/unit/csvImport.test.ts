import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { detectCategory, parseCsvRows, previewImport, readImportCsv } from "../../src/model/csvImport";
import { entryFromForm } from "../../src/screens/root/vaultChanges";
import type { VaultEntry } from "../../src/shared/types";

// Debian's Python csv module reads the same files; its rows go through the
// header, trimming and blank-row rules the reader documents, so the two must
// agree on every RFC 4180 file.
const PYTHON = `
import csv, io, json, sys
def read(text):
    rows = [r for r in csv.reader(io.StringIO(text, newline="")) if any(c.strip() for c in r)]
    out = []
    if rows:
        names = [n.strip().lower() for n in rows[0]]
        for r in rows[1:]:
            d = {}
            for i, n in enumerate(names):
                d[n] = (r[i] if i < len(r) else "").strip()
            out.append(list(d.items()))
    return out
print(json.dumps([read(t) for t in json.loads(sys.stdin.read())]))
`;

type Rows = Array<Array<[string, string]>>;
/** One Python run for many files. */
function pythonRows(texts: string[]): Rows[] {
  return JSON.parse(execFileSync("/usr/bin/python3", ["-c", PYTHON], { input: JSON.stringify(texts), encoding: "utf8" }));
}

// A small deterministic generator, so a failure can be replayed.
function random(seed: number) {
  let state = seed >>> 0;
  return () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 0x1_0000_0000;
  };
}

const PIECES = ["a", "Zé", "senha", "1", " ", ",", '"', "\n", "\r\n", "ção", "x y", "@", "é"];

function generatedFile(seed: number): string {
  const next = random(seed);
  const pick = <T,>(list: readonly T[]) => list[Math.floor(next() * list.length)];
  const columns = 1 + Math.floor(next() * 5);
  const lineEnd = pick(["\n", "\r\n", "\r"]);
  const cell = (header: boolean) => {
    if (!header && next() < 0.2) return "";
    let text = "";
    const length = 1 + Math.floor(next() * 6);
    for (let i = 0; i < length; i++) text += pick(PIECES);
    if (header) text = text.replace(/[\r\n",]/g, "") || "h";
    const mustQuote = /[",\r\n]/.test(text) || text !== text.trim();
    return mustQuote || next() < 0.3 ? `"${text.replace(/"/g, '""')}"` : text;
  };
  const lines = [Array.from({ length: columns }, () => cell(true)).join(",")];
  const count = Math.floor(next() * 6);
  for (let r = 0; r < count; r++) {
    const width = Math.max(1, columns + Math.floor(next() * 3) - 1);
    lines.push(Array.from({ length: width }, () => cell(false)).join(","));
    if (next() < 0.15) lines.push("");
  }
  return lines.join(lineEnd) + (next() < 0.5 ? lineEnd : "");
}

describe("parseCsvRows against Python's csv module", () => {
  it("agrees on 300 generated RFC 4180 files", () => {
    const texts = Array.from({ length: 300 }, (_, at) => generatedFile(at + 1));
    const theirs = pythonRows(texts);
    texts.forEach((text, at) => {
      const ours = parseCsvRows(text).map((row) => [...row.entries()]);
      expect(ours, `seed ${at + 1}: ${JSON.stringify(text)}`).toEqual(theirs[at]);
    });
  });

  it("agrees on a file with a byte-order mark, quoted line breaks and empty fields", () => {
    const text = '\uFEFFName,URL,Notes\r\n"Git, Hub",https://github.com,"line 1\r\nline ""2"""\r\n,,\r\nx,,\r\n';
    const ours = parseCsvRows(text).map((row) => [...row.entries()]);
    expect(ours).toEqual(pythonRows([text.slice(1)])[0]);
    expect(ours[0]).toEqual([["name", "Git, Hub"], ["url", "https://github.com"], ["notes", 'line 1\r\nline "2"']]);
  });
});

describe("parseCsvRows quirks", () => {
  const rows = (text: string) => parseCsvRows(text).map((row) => Object.fromEntries(row));
  it.each([
    ["a stray quote switches to quoted reading", 'name,notes\nab"c,d"e,f\n', [{ name: "abc,de", notes: "f" }]],
    ["line feeds", "name,password\nA,1\nB,2", [{ name: "A", password: "1" }, { name: "B", password: "2" }]],
    ["carriage returns", "name,password\rA,1\rB,2\r", [{ name: "A", password: "1" }, { name: "B", password: "2" }]],
    ["both", "name,password\r\nA,1\r\nB,2\r\n", [{ name: "A", password: "1" }, { name: "B", password: "2" }]],
    ["headers equal after case and blanks: the later cell wins, even empty", "Name, name ,x\nA,,1\n", [{ name: "", x: "1" }]],
    ["cells beyond the header are ignored, short rows padded", "a,b\n1,2,3\n4\n", [{ a: "1", b: "2" }, { a: "4", b: "" }]],
    ["blank lines and rows of empty fields vanish", "\n\n , \na\n\n,\n1\n", [{ a: "1" }]],
    ["an unbalanced quote runs to the end", 'a,b\n"1,2\n3,4\n', [{ a: "1,2\n3,4", b: "" }]],
    ["only a header", "name,password\n", []],
    ["nothing", "", []],
  ])("%s", (_label, text, expected) => {
    expect(rows(text)).toEqual(expected);
  });

  it("a header named __proto__ is only a column", () => {
    const [row] = parseCsvRows("__proto__,name\nx,y\n");
    expect(row.get("__proto__")).toBe("x");
    expect(Object.prototype.hasOwnProperty.call({}, "x")).toBe(false);
  });
});

describe("detectCategory", () => {
  it.each([
    ["Identity", "", "", "Identity"],
    ["identidade", "p", "", "Identity"],
    ["Passport", "p", "", "Identity"],
    ["document card", "p", "", "Identity"],
    ["Card", "p", "", "Card"],
    ["Cartão", "p", "", "Card"],
    ["Secure Note", "p", "", "Note"],
    ["nota", "p", "", "Note"],
    ["", "", "some notes", "Note"],
    ["", "", "", "Login"],
    [" LOGIN ", "p", "n", "Login"],
  ])("type %j, password %j, notes %j -> %s", (type, password, notes, category) => {
    expect(detectCategory(type, password, notes)).toBe(category);
  });
});

describe("readImportCsv", () => {
  const read = (text: string) => readImportCsv("generic", text);

  it("a titled row with a password and no type is a login named after the title", () => {
    const [form] = read("title,password,website,otp\nGitHub,s3cret,https://github.com,JBSWY3DPEHPK3PXP\n");
    expect(form).toMatchObject({ name: "GitHub", category: "Login", password: "s3cret", url: "https://github.com", totp_secret: "JBSWY3DPEHPK3PXP", secret_key: "" });
  });

  it("reads the columns of common exports in the same way", () => {
    const bitwarden = "folder,favorite,type,name,notes,fields,login_uri,login_username,login_password,login_totp\n,,login,Mail,,,https://mail.example,ana,pw1,\n";
    const lastpass = "url,username,password,totp,extra,name,grouping,fav\nhttps://mail.example,ana,pw1,,,Mail,,0\n";
    for (const text of [bitwarden, lastpass]) {
      expect(read(text)).toEqual([expect.objectContaining({ name: "Mail", username: "ana", password: "pw1", url: "https://mail.example" })]);
    }
    expect(readImportCsv("bitwarden", lastpass)).toEqual(readImportCsv("1password", lastpass));
  });

  it("a note keeps its notes, drops user name and password, and gets a default name", () => {
    const [note] = read("type,username,password,notes\nSecure note,ana,pw,Wi-Fi: abc\n");
    expect(note).toMatchObject({ name: "ana", category: "Note", username: "", password: "", notes: "Wi-Fi: abc" });
    const [unnamed] = read("type,password,notes\nnote,pw,Wi-Fi: abc\n");
    expect(unnamed).toMatchObject({ name: "Nota importada", password: "" });
    const [plain] = read("name,notes\n,remember this\n");
    expect(plain).toMatchObject({ category: "Note", name: "Nota importada" });
  });

  it("a card keeps cardholder and number but no address", () => {
    const [card] = read("name,type,username,password,url\nNubank,Cartão,ANA,5162 9100,https://nubank.com.br\n");
    expect(card).toMatchObject({ category: "Card", username: "ANA", password: "5162 9100", url: "" });
  });

  it("identities: the identity fields only, and only rows with a counted field", () => {
    const text = "type,name,email,phone,cpf,endereço,password\nidentity,Ana Souza,ana@x.br,+55 11,123.456,Rua A,pw\nidentity,,,+55 11,,Rua B,\nidentidade,,,,999,,\n";
    const forms = read(text);
    expect(forms).toHaveLength(2);
    expect(forms[0]).toMatchObject({
      category: "Identity",
      name: "Ana Souza",
      username: "",
      password: "",
      identity_full_name: "Ana Souza",
      identity_email: "ana@x.br",
      identity_phone: "+55 11",
      identity_document_id: "123.456",
      identity_address: "Rua A",
    });
    expect(forms[1]).toMatchObject({ name: "Login importado", identity_document_id: "999" });
  });

  it("a row of only a folder is dropped; a header-only or blank file gives nothing", () => {
    expect(read("folder,name,password\nWork,,\n")).toEqual([]);
    expect(read("name,password\n")).toEqual([]);
    expect(read("\n\n\n")).toEqual([]);
  });
});

describe("previewImport and the imported entries", () => {
  const existing = [
    { id: "1", name: "GitHub", category: "Login", username: "ana", url: "https://github.com" },
    { id: "2", name: "Old", category: "Login", username: "x", url: null, deleted_at: "2024-01-01T00:00:00Z" },
  ] as VaultEntry[];

  it("counts a quoted line break as part of its row, and a row of empty cells as a row", () => {
    const preview = previewImport("generic", 'name,notes\n"A","one\ntwo"\n\n , \n,,\nB,x\n', []);
    expect(preview).toMatchObject({ totalRows: 4, ignoredRows: 2 });
  });

  it("counts rows, ignored rows and possible duplicates", () => {
    const text = "name,username,password,url\nGITHUB,Ana,p1,https://GitHub.com\nOld,x,p2,\n,,,\nfolder only,,,\n";
    const preview = previewImport("lastpass", text, existing);
    expect(preview).toMatchObject({ source: "lastpass", totalRows: 4, ignoredRows: 2, duplicates: 1 });
    expect(preview.items.map((form) => form.name)).toEqual(["GITHUB", "Old"]);
  });

  it("builds entries of the active vault with the category's fields only", () => {
    const [login, note, identity] = readImportCsv(
      "generic",
      "type,name,username,password,url,notes,totp,email\n,Mail,ana,pw,https://m.example,,JBSW,\nnote,Memo,u,,https://x,text,,\nidentity,Ana,,,,,,ana@x.br\n",
    );
    expect(entryFromForm(login, null, "work")).toMatchObject({ vault_id: "work", category: "Login", username: "ana", password: "pw", url: "https://m.example", totp_secret: "JBSW", notes: null, identity: null, favorite: false, deleted_at: null });
    expect(entryFromForm(note, null, "work")).toMatchObject({ category: "Note", username: null, password: null, url: null, notes: "text" });
    expect(entryFromForm(identity, null, "work")).toMatchObject({
      category: "Identity",
      url: null,
      identity: { full_name: "Ana", email: "ana@x.br", phone: null, document_id: null, address: null },
    });
    expect(entryFromForm(login, null, "work").id).not.toBe(entryFromForm(login, null, "work").id);
  });
});
