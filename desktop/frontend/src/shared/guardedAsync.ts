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
