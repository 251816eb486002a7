/** What a sign-in form shows while it runs, and the error it ends with. */
export interface AuthProgress {
  setAuthError: (text: string) => void;
  /** A success to show: never in the error box. */
  showAuthNotice: (text: string) => void;
  setAuthBusy: (busy: boolean) => void;
  setAuthBusyMessage: (text: string) => void;
}
