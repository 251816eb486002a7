// Browser flows on Debian's Chromium: every module in flows/ in name order.
// Flows on the in-page mock back end always run; flows on the real back end
// (loopback harness + fake cloud) run when the harness is built.
//   node tests/browser/run.mjs [name-filter ...]
import { readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { finish } from "./support.mjs";

const flows = join(dirname(fileURLToPath(import.meta.url)), "flows");
const filters = process.argv.slice(2);
const names = readdirSync(flows)
  .filter((name) => name.endsWith(".mjs"))
  .filter((name) => filters.length === 0 || filters.some((f) => name.includes(f)))
  .sort();
for (const name of names) {
  const flow = await import(pathToFileURL(join(flows, name)).href);
  await flow.default();
}
process.exit(await finish());
