import type { CommandName } from "../bindings";
import type { MockBackEnd } from "../mock";
import type { Args } from "./samples";

/** One command's stand-in answer; `email` is the call's address, trimmed and lower-cased. */
export type MockHandler = (m: MockBackEnd, a: Args, email: string) => unknown;
/** The stand-in's answers for one area, keyed by the bindings' own command names. */
export type HandlerTable = Partial<Record<CommandName, MockHandler>>;
