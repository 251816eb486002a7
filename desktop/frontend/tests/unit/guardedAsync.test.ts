import { describe, expect, it, vi } from "vitest";
import { GenerationCounter, SaveTracker, SerialRun } from "../../src/shared/guardedAsync";

/** A promise the test settles by hand, so answers can arrive after a lock. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

describe("GenerationCounter.run", () => {
  it.each([
    ["an answer before the lock is applied", false, "value", ["value"], []],
    ["an answer after the lock is dropped", true, "value", [], []],
    ["a failure before the lock is reported", false, new Error("down"), [], ["down"]],
    ["a failure after the lock is dropped", true, new Error("down"), [], []],
  ] as const)("%s", async (_name, lockFirst, outcome, applied, failed) => {
    const counter = new GenerationCounter();
    const answer = deferred<string>();
    const apply = vi.fn();
    const fail = vi.fn((reason: unknown) => (reason as Error).message);
    const running = counter.run(() => answer.promise, apply, { fail });
    if (lockFirst) counter.invalidate();
    if (outcome instanceof Error) answer.reject(outcome);
    else answer.resolve(outcome);
    expect(await running).toBe(applied.length > 0);
    expect(apply.mock.calls.map((call) => call[0])).toEqual(applied);
    expect(fail.mock.results.map((result) => result.value)).toEqual(failed);
  });

  it("ignores a failure when no one asked for it", async () => {
    const counter = new GenerationCounter();
    await expect(counter.run(() => Promise.reject(new Error("down")), vi.fn())).resolves.toBe(false);
  });

  it("takes its ticket when asked, not when the work ends", async () => {
    const counter = new GenerationCounter();
    const early = counter.ticket();
    counter.invalidate();
    const apply = vi.fn();
    expect(await counter.run(() => Promise.resolve(1), apply, { ticket: early })).toBe(false);
    expect(apply).not.toHaveBeenCalled();
  });

  it("hands out a live ticket of the new generation on invalidate", () => {
    const counter = new GenerationCounter();
    const before = counter.ticket();
    const after = counter.invalidate();
    expect([before.stale, after.stale]).toEqual([true, false]);
    counter.invalidate();
    expect(after.stale).toBe(true);
  });

  it("keeps a late answer of an older call from overwriting a newer one", async () => {
    const counter = new GenerationCounter();
    const first = deferred<string>();
    const second = deferred<string>();
    const shown: string[] = [];
    const older = counter.run(() => first.promise, (value) => shown.push(value));
    counter.invalidate();
    const newer = counter.run(() => second.promise, (value) => shown.push(value));
    second.resolve("new");
    await newer;
    first.resolve("old");
    await older;
    expect(shown).toEqual(["new"]);
  });
});

describe("SaveTracker", () => {
  // When a read is asked for and answered against the page's own save.
  it.each([
    ["asked and answered with no save", [], true],
    ["asked before a save began, answered while it runs", ["begin"], false],
    ["asked before a save began, answered after it ended", ["begin", "end"], false],
    ["asked while a save runs, answered after it ended", ["ask-later"], false],
    ["asked after a save ended", ["begin", "end", "ask-after"], true],
  ] as const)("%s", (_name, steps, applied) => {
    const saves = new SaveTracker();
    let ticket = saves.ticket();
    let save: ReturnType<SaveTracker["begin"]> | null = null;
    if ((steps as readonly string[]).includes("ask-later")) {
      save = saves.begin();
      ticket = saves.ticket();
      save.end();
    }
    for (const step of steps) {
      if (step === "begin") save = saves.begin();
      if (step === "end") save!.end();
      if (step === "ask-after") ticket = saves.ticket();
    }
    expect(!ticket.stale).toBe(applied);
  });

  it("knows the latest save, and ends each one once", () => {
    const saves = new SaveTracker();
    const first = saves.begin();
    const second = saves.begin();
    expect([first.latest, second.latest]).toEqual([false, true]);
    second.end();
    second.end();
    expect(saves.busy).toBe(true);
    first.end();
    expect(saves.busy).toBe(false);
  });
});

describe("SerialRun", () => {
  // Every answer and every run's end lands before a macrotask.
  const settled = () => new Promise((done) => setTimeout(done, 0));

  it("answers an asking meanwhile with the run under way, then runs once more however often it was asked", async () => {
    const serial = new SerialRun();
    const answers = [deferred<void>(), deferred<void>(), deferred<void>()];
    let started = 0;
    const work = () => answers[started++].promise;
    const first = serial.run(work);
    expect([serial.run(work), serial.run(work)]).toEqual([first, first]);
    expect(started).toBe(1);
    answers[0].resolve();
    await first;
    await settled();
    expect(started).toBe(2);
    answers[1].resolve();
    await settled();
    expect(started).toBe(2);
    // Idle again: the next asking starts at once.
    void serial.run(work);
    expect(started).toBe(3);
    answers[2].resolve();
  });

  it("runs once more after a run that failed", async () => {
    const serial = new SerialRun();
    const answers = [deferred<void>(), deferred<void>()];
    let started = 0;
    const work = () => answers[started++].promise;
    const first = serial.run(work);
    void serial.run(work);
    answers[0].reject(new Error("down"));
    await expect(first).rejects.toThrow("down");
    await settled();
    expect(started).toBe(2);
    answers[1].resolve();
  });
});
