// Where a failed action the person started is told when the control that
// started it has no place of its own for a text (a copy button): the main
// window's status line, registered by its root.

let reporter: ((text: string) => void) | null = null;

/** The root's status line takes the reports; null while nothing shows them. */
export function setFailureReporter(report: ((text: string) => void) | null): void {
  reporter = report;
}

export function reportFailure(text: string): void {
  if (reporter) reporter(text);
  else console.error(text);
}
