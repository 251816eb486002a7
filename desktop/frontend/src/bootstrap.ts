// Loaded first by both pages: tells whether the desktop program injected its
// back end into this page.

export interface DesktopBackEnd {
  invoke(name: string, args: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  /** Set by hosts that talk to a cloud service other than the built-in one (tests). */
  serverUrl?: string;
}

declare global {
  interface Window {
    __PEMBERDAX__?: DesktopBackEnd;
  }
}

export function desktopBackEnd(): DesktopBackEnd | undefined {
  if (typeof window === "undefined") return undefined;
  const candidate = window.__PEMBERDAX__;
  return candidate && typeof candidate.invoke === "function" && typeof candidate.listen === "function"
    ? candidate
    : undefined;
}

export const isOutsideDesktop: boolean = typeof window === "undefined" ? false : desktopBackEnd() === undefined;
