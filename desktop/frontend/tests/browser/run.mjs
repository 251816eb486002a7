// Browser flows on Debian's Chromium: every module in flows/ in name order.
// Flows on the in-page mock back end always run; flows on the real back end
// (loopback harness + fake cloud) run when the harness is built. Each flow
// file starts what it uses itself (pages, the mock, a harness, the fake
// cloud), so any one of them runs alone: CTest runs one per test.
//   node tests/browser/run.mjs [name-filter ...]
// A filter ending in .mjs names one file exactly; any other is a part of
// the names to run.
import { readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { beginFlow, finish } from "./support.mjs";

const flows = join(dirname(fileURLToPath(import.meta.url)), "flows");
const filters = process.argv.slice(2);
const chosen = (name) => filters.length === 0 || filters.some((f) => (f.endsWith(".mjs") ? name === f : name.includes(f)));
const names = readdirSync(flows)
  .filter((name) => name.endsWith(".mjs"))
  .filter(chosen)
  .sort();
if (names.length === 0) {
  console.error(`no flow file matches ${filters.join(" ")}`);
  process.exit(2);
}
for (const name of names) {
  beginFlow(name);
  const flow = await import(pathToFileURL(join(flows, name)).href);
  await flow.default();
}
process.exit(await finish());
