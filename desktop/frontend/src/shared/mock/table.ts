import type { MockHandler } from "../mock";
import type { CommandName } from "../names";

export type { MockHandler };
/** The stand-in's answers for one area, keyed by the bindings' own command names. */
export type HandlerTable = Partial<Record<CommandName, MockHandler>>;
