// The stand-in the page talks to outside the desktop program, with every
// answer of ./handlers.
import { MockBackEnd } from "../mock";
import type { VaultEntry } from "../types";
import { MOCK_HANDLERS } from "./handlers";
import { rejection } from "./samples";

export const mockBackEnd = new MockBackEnd(MOCK_HANDLERS);

// Lets a preview (or a browser test) play the desktop program's side: emit an
// event or look at the commands the page called.
if (typeof window !== "undefined") {
  Object.defineProperty(window, "__pemberdaxMock", {
    value: Object.freeze({
      emit: (event: string, payload: unknown = null) => mockBackEnd.emit(event, payload),
      // The vault opened from another page, as a standby's window sees it.
      openVault: () => {
        mockBackEnd.vault = structuredClone(mockBackEnd.stored);
      },
      calls: () => mockBackEnd.calls.map((call) => ({ ...call })),
      idle: () => mockBackEnd.idle(),
      syncIn: (entry: VaultEntry) => mockBackEnd.syncIn(entry),
      failNext: (name: string, error: string, kind?: string, status?: number) =>
        mockBackEnd.failures.set(name, kind ? rejection(error, kind, status) : error),
      seedEntries: (count: number) => mockBackEnd.seedEntries(count),
      setQuota: (quota: { used_bytes: number; limit_bytes: number; can_upload: boolean }) => mockBackEnd.setQuota(quota),
      answerDialog: (answer: string | null) => mockBackEnd.dialogAnswers.push(answer),
      hold: (name: string) => mockBackEnd.hold(name),
      release: (name: string) => mockBackEnd.release(name),
    }),
  });
}
