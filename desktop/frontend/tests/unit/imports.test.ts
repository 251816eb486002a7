import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import ts from "typescript";
import { afterAll, describe, expect, it } from "vitest";

const SOURCE_FILE = /\.(ts|tsx)$/;
const CANDIDATES = ["", ".ts", ".tsx", "/index.ts", "/index.tsx"];

function sourceFiles(root: string): string[] {
  return readdirSync(root, { withFileTypes: true }).flatMap((item) => {
    const path = join(root, item.name);
    if (item.isDirectory()) return sourceFiles(path);
    return SOURCE_FILE.test(item.name) ? [path] : [];
  });
}

/** The file a relative specifier names, or null for a package or a file that is not there. */
function resolved(from: string, specifier: string): string | null {
  if (!specifier.startsWith(".")) return null;
  const base = resolve(dirname(from), specifier);
  for (const ending of CANDIDATES) {
    const path = base + ending;
    try {
      if (statSync(path).isFile()) return path;
    } catch {
      // not this one
    }
  }
  return null;
}

/**
 * Every import circle among the modules under `root`: static and type-only
 * imports, re-exports and import() alike, each circle once, as the files
 * along it relative to `root`, starting at its smallest name.
 */
function importCycles(root: string): string[][] {
  const files = sourceFiles(root);
  const edges = new Map<string, string[]>();
  for (const file of files) {
    const found = ts.preProcessFile(readFileSync(file, "utf8"), true, true).importedFiles;
    const targets = found.map((f) => resolved(file, f.fileName)).filter((t): t is string => t !== null && SOURCE_FILE.test(t));
    edges.set(file, [...new Set(targets)]);
  }
  const cycles = new Map<string, string[]>();
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (file: string) => {
    state.set(file, "open");
    path.push(file);
    for (const next of edges.get(file) ?? []) {
      if (state.get(next) === "open") {
        const circle = path.slice(path.indexOf(next)).map((f) => relative(root, f));
        const first = circle.indexOf([...circle].sort()[0]);
        const named = [...circle.slice(first), ...circle.slice(0, first)];
        cycles.set(named.join(" -> "), named);
      } else if (!state.has(next)) {
        visit(next);
      }
    }
    path.pop();
    state.set(file, "done");
  };
  for (const file of files) if (!state.has(file)) visit(file);
  return [...cycles.keys()].sort().map((key) => cycles.get(key)!);
}

describe("imports", () => {
  const scratch = mkdtempSync(join(tmpdir(), "pemberdax-imports-"));
  afterAll(() => rmSync(scratch, { recursive: true, force: true }));

  it("form no circle anywhere in the page", () => {
    expect(importCycles(resolve(import.meta.dirname, "../../src"))).toEqual([]);
  });

  it("sees a circle through a dynamic import, a type-only import or a re-export", () => {
    const write = (name: string, text: string) => {
      mkdirSync(dirname(join(scratch, name)), { recursive: true });
      writeFileSync(join(scratch, name), text);
    };
    write("bindings.ts", 'export const load = () => import("./mock");\n');
    write("mock.ts", 'import { load } from "./bindings";\nexport const again = load;\n');
    write("table.ts", 'import type { Back } from "./area/back";\nexport type Row = Back;\n');
    write("area/back.tsx", 'export * from "../table";\nexport interface Back { id: string }\n');
    write("area/index.ts", 'export { again } from "../mock";\n');
    write("plain.ts", 'import { again } from "./area";\nimport "react";\nexport const x = again;\n');
    expect(importCycles(scratch)).toEqual([
      ["area/back.tsx", "table.ts"],
      ["bindings.ts", "mock.ts"],
    ]);
  });
});
