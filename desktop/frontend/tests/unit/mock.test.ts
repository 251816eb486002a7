import { describe, expect, it } from "vitest";
import { COMMANDS } from "../../src/shared/names";
import { mockBackEnd } from "../../src/shared/mock/start";
import { MOCK_HANDLERS, MOCK_TABLES } from "../../src/shared/mock/handlers";
import type { HandlerTable } from "../../src/shared/mock/table";
import { MOCK_EMAIL, MOCK_MASTER_PASSWORD } from "../../src/shared/mockAccount";

/** Names a table answers that the bindings do not know, and names two tables both answer. */
function faults(tables: Readonly<Record<string, HandlerTable>>): string[] {
  const known = new Set<string>(Object.values(COMMANDS));
  const seen = new Map<string, string>();
  const found: string[] = [];
  for (const [area, table] of Object.entries(tables)) {
    for (const name of Object.keys(table)) {
      if (!known.has(name)) found.push(`${area}: ${name} is not a bound command`);
      const before = seen.get(name);
      if (before !== undefined) found.push(`${name} answered by ${before} and ${area}`);
      seen.set(name, area);
    }
  }
  return found;
}

describe("in-page stand-in", () => {
  it("answers only commands the bindings name, each in one area", () => {
    expect(faults(MOCK_TABLES)).toEqual([]);
    const names = Object.values(MOCK_TABLES).flatMap((table) => Object.keys(table));
    expect(MOCK_HANDLERS.size).toBe(names.length);
    expect(MOCK_HANDLERS.has(COMMANDS.saveVault)).toBe(true);
  });

  it("sees a stray or doubled name when one is there", () => {
    const answer = () => null;
    const stray = { ...MOCK_TABLES, extra: { ["save_vault" as never]: answer } as HandlerTable };
    const doubled = { ...MOCK_TABLES, extra: { [COMMANDS.saveVault]: answer } };
    expect(faults(stray)).toEqual(["extra: save_vault is not a bound command"]);
    expect(faults(doubled)).toEqual([`${COMMANDS.saveVault} answered by vault and extra`]);
  });

  it("marks each saved copy and answers unknown names with nothing", async () => {
    await mockBackEnd.invoke(COMMANDS.unlockCloudVault, { email: MOCK_EMAIL, password: MOCK_MASTER_PASSWORD });
    const view = (await mockBackEnd.invoke(COMMANDS.getUnlockedVault, {})) as { view_mark: string; entries: unknown[] };
    const saved = await mockBackEnd.invoke(COMMANDS.saveVault, { vault: view });
    expect(saved).toEqual({ view_mark: `mark-${Number(view.view_mark.slice(5)) + 1}` });
    const again = (await mockBackEnd.invoke(COMMANDS.getUnlockedVault, {})) as { view_mark: string };
    expect(again.view_mark).toBe((saved as { view_mark: string }).view_mark);
    expect(await mockBackEnd.invoke("constructor", {})).toBeNull();
  });
});
