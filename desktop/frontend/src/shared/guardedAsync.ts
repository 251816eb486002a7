import { useEffect, useState } from "react";

/** Where a piece of asynchronous work began: stale once the generation moved on. */
export interface Ticket {
  readonly stale: boolean;
}

/**
 * Drops answers that arrive after the screen's state has moved on. Every lock,
 * account change or newer request raises the generation; work begun before
 * that hands nothing back, so no answer of a closed session reaches the screen.
 */
export class GenerationCounter {
  private current = 0;

  capture(): number {
    return this.current;
  }

  accepts(captured: number): boolean {
    return captured === this.current;
  }

  /** Moves on; the ticket returned belongs to the new generation. */
  invalidate(): Ticket {
    this.current += 1;
    return this.ticket();
  }

  /** A ticket for work beginning now. */
  ticket(): Ticket {
    const captured = this.current;
    const accepts = (value: number) => this.accepts(value);
    return {
      get stale() {
        return !accepts(captured);
      },
    };
  }

  /**
   * Runs `work`; its value goes to `apply` and its failure to `fail` only while
   * the ticket (by default one taken now) still holds. A failure without `fail`
   * is ignored. Resolves to whether the value was applied.
   */
  async run<T>(
    work: () => Promise<T>,
    apply: (value: T) => void,
    options: { fail?: (reason: unknown) => void; ticket?: Ticket } = {},
  ): Promise<boolean> {
    const ticket = options.ticket ?? this.ticket();
    let value: T;
    try {
      value = await work();
    } catch (reason) {
      if (!ticket.stale) options.fail?.(reason);
      return false;
    }
    if (ticket.stale) return false;
    apply(value);
    return true;
  }
}

/** One counter for the life of the component; nothing begun before it left reaches it afterwards. */
export function useGuardedAsync(): GenerationCounter {
  const [counter] = useState(() => new GenerationCounter());
  useEffect(() => () => void counter.invalidate(), [counter]);
  return counter;
}

/** One save of the page's, from its start. */
export interface SaveHandle {
  /** No save began after this one. */
  readonly latest: boolean;
  /** The save has answered (or failed); calling it again does nothing. */
  end(): void;
}

/**
 * The page's own saves, for answers read from the back end's vault. A read
 * whose asking or answering overlaps a save may have been computed before
 * that save landed (requests may pass one another), so it would hide what
 * the save holds: its ticket goes stale.
 */
export class SaveTracker {
  private started = 0;
  private running = 0;
  /** Rises at every start and end of a save. */
  private moves = 0;

  get busy(): boolean {
    return this.running > 0;
  }

  begin(): SaveHandle {
    this.started += 1;
    this.running += 1;
    this.moves += 1;
    const number = this.started;
    const latest = () => this.started === number;
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      this.running -= 1;
      this.moves += 1;
    };
    return {
      get latest() {
        return latest();
      },
      end,
    };
  }

  /** A ticket for a read beginning now. */
  ticket(): Ticket {
    const captured = this.moves;
    const stale = () => this.moves !== captured || this.running > 0;
    return {
      get stale() {
        return stale();
      },
    };
  }
}

/**
 * Work run one at a time. Asked for while it runs, it answers with the run
 * under way and runs once more after it (however often it was asked), so no
 * answer stands for a state older than the last asking.
 */
export class SerialRun {
  private running: Promise<void> | null = null;
  private again = false;

  run(work: () => Promise<unknown>): Promise<void> {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    const run = work()
      .then(() => undefined)
      .finally(() => {
        this.running = null;
        if (this.again) {
          this.again = false;
          void this.run(work);
        }
      });
    this.running = run;
    return run;
  }
}
