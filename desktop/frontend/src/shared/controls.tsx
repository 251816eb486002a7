import {
  createContext,
  forwardRef,
  useContext,
  useEffect,
  useId,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type FormHTMLAttributes,
  type HTMLAttributes,
  type InputHTMLAttributes,
  type KeyboardEvent as ReactKeyboardEvent,
  type LabelHTMLAttributes,
  type ReactNode,
  type SelectHTMLAttributes,
  type TextareaHTMLAttributes,
} from "react";
import { Eye, EyeOff, X } from "lucide-react";
import { mergeClassNames } from "./classNames";
import { translate, useLanguage, type TextKey } from "./i18n";
import logoUrl from "../assets/logo.svg";

export type ButtonVariant = "default" | "secondary" | "ghost" | "outline" | "destructive";
export type ButtonSize = "default" | "sm" | "icon";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "default", size = "default", className, type = "button", ...rest },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      className={mergeClassNames("ui-button", `ui-button--${variant}`, size !== "default" && `ui-button--${size}`, className)}
      {...rest}
    />
  );
});
Button.displayName = "Button";

export const Input = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function Input(
  { className, ...rest },
  ref,
) {
  return <input ref={ref} className={mergeClassNames("ui-input", className)} {...rest} />;
});
Input.displayName = "Input";

export interface PasswordInputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "type"> {
  containerClassName?: string;
}

export const PasswordInput = forwardRef<HTMLInputElement, PasswordInputProps>(function PasswordInput(
  { containerClassName, autoComplete, ...rest },
  ref,
) {
  const { t } = useLanguage();
  const [shown, setShown] = useState(false);
  return (
    <div className={mergeClassNames("ui-password", containerClassName)}>
      <Input ref={ref} type={shown ? "text" : "password"} autoComplete={autoComplete ?? "off"} spellCheck={false} {...rest} />
      <Button
        variant="ghost"
        size="icon"
        className="ui-password__toggle"
        title={shown ? t("common.mask") : t("common.reveal")}
        aria-label={shown ? t("common.maskPassword") : t("common.revealPassword")}
        onClick={() => setShown((value) => !value)}
      >
        {shown ? <EyeOff aria-hidden /> : <Eye aria-hidden />}
      </Button>
    </div>
  );
});
PasswordInput.displayName = "PasswordInput";

export const Textarea = forwardRef<HTMLTextAreaElement, TextareaHTMLAttributes<HTMLTextAreaElement>>(function Textarea(
  { className, ...rest },
  ref,
) {
  return <textarea ref={ref} className={mergeClassNames("ui-textarea", className)} {...rest} />;
});
Textarea.displayName = "Textarea";

export const Select = forwardRef<HTMLSelectElement, SelectHTMLAttributes<HTMLSelectElement>>(function Select(
  { className, ...rest },
  ref,
) {
  return <select ref={ref} className={mergeClassNames("ui-select", className)} {...rest} />;
});
Select.displayName = "Select";

export function Label({ className, ...rest }: LabelHTMLAttributes<HTMLLabelElement>) {
  return <label className={mergeClassNames("ui-label", className)} {...rest} />;
}

export function Badge({ className, ...rest }: HTMLAttributes<HTMLSpanElement>) {
  return <span className={mergeClassNames("ui-badge", className)} {...rest} />;
}

export function Card({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={mergeClassNames("ui-card", className)} {...rest} />;
}

type Checked = HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;
interface FieldProblem {
  id: string;
  text: string;
}
const FieldProblemContext = createContext<FieldProblem | null>(null);

function problemKey(element: Checked): TextKey {
  const { validity } = element;
  if (validity.valueMissing) return element.type === "checkbox" ? "common.checkRequired" : "common.fieldRequired";
  if (validity.typeMismatch && element.type === "email") return "common.enterValidEmail";
  return "common.fieldInvalid";
}

/**
 * A form that checks its own fields instead of the engine's bubbles: the first
 * field that fails gets the page's text beside it (its `data-invalid-text`, or
 * the general one for what is wrong) and the focus, and the submit handler
 * runs only once every field passes.
 */
export const Form = forwardRef<HTMLFormElement, FormHTMLAttributes<HTMLFormElement>>(function Form(
  { onSubmit, onChange, children, ...rest },
  ref,
) {
  const { t } = useLanguage();
  const [problem, setProblem] = useState<FieldProblem | null>(null);
  const shown = useRef<Checked | null>(null);
  const clear = () => {
    shown.current?.removeAttribute("aria-invalid");
    shown.current = null;
    setProblem(null);
  };
  const submit: NonNullable<FormHTMLAttributes<HTMLFormElement>["onSubmit"]> = (event) => {
    clear();
    for (const element of Array.from(event.currentTarget.elements)) {
      if (!(element instanceof HTMLInputElement || element instanceof HTMLSelectElement || element instanceof HTMLTextAreaElement)) continue;
      if (element.disabled || element.validity.valid) continue;
      event.preventDefault();
      element.setAttribute("aria-invalid", "true");
      shown.current = element;
      setProblem({ id: element.id, text: element.dataset.invalidText || t(problemKey(element)) });
      element.focus();
      return;
    }
    onSubmit?.(event);
  };
  return (
    <FieldProblemContext.Provider value={problem}>
      <form
        ref={ref}
        {...rest}
        noValidate
        onSubmit={submit}
        onChange={(event) => {
          if (problem && (event.target as HTMLElement).id === problem.id) clear();
          onChange?.(event);
        }}
      >
        {children}
      </form>
    </FieldProblemContext.Provider>
  );
});

/** The text of a field its form refused, shown beside it. */
export function FieldProblemText({ htmlFor }: { htmlFor?: string }) {
  const problem = useContext(FieldProblemContext);
  if (!problem || !htmlFor || problem.id !== htmlFor) return null;
  return (
    <p className="ui-field__problem" role="alert" data-testid="field-problem">
      {problem.text}
    </p>
  );
}

/** A check box a form requires, with its text beside it when the form refuses it unticked. */
export function RequiredCheck({
  id,
  name,
  label,
  missingText,
  disabled,
  testId,
}: {
  id: string;
  name: string;
  label: ReactNode;
  missingText: string;
  disabled?: boolean;
  testId: string;
}) {
  return (
    <>
      <label className="ui-check auth-check-row">
        <input type="checkbox" id={id} name={name} required data-invalid-text={missingText} disabled={disabled} data-testid={testId} />
        <span>{label}</span>
      </label>
      <FieldProblemText htmlFor={id} />
    </>
  );
}

export function Field({
  label,
  htmlFor,
  hint,
  children,
  className,
}: {
  label: ReactNode;
  htmlFor?: string;
  hint?: ReactNode;
  children: ReactNode;
  className?: string;
}) {
  return (
    <div className={mergeClassNames("ui-field", className)}>
      <Label htmlFor={htmlFor}>{label}</Label>
      {children}
      <FieldProblemText htmlFor={htmlFor} />
      {hint ? <p className="ui-field__hint">{hint}</p> : null}
    </div>
  );
}

export function Logo({ className }: { className?: string }) {
  return <img src={logoUrl} alt="Pemberdax" draggable={false} className={mergeClassNames("ui-logo", className)} />;
}

export function Spinner({ className }: { className?: string }) {
  return <span className={mergeClassNames("ui-spinner", className)} aria-hidden />;
}

export interface DialogProps {
  open: boolean;
  title: ReactNode;
  children?: ReactNode;
  onClose: () => void;
  closeTestId?: string;
  size?: "md" | "lg";
  footer?: ReactNode;
}

// Open dialogs, the top one last: only the top one answers Escape, Tab and
// outside presses, and everything else on the page is inert while it is open.
const dialogStack: HTMLElement[] = [];

const FOCUSABLE =
  'a[href], button:not(:disabled), input:not([type=hidden]):not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

function focusablesIn(root: Element | null): HTMLElement[] {
  if (!root) return [];
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => element.tabIndex >= 0 && element.getClientRects().length > 0 && !element.closest("[inert]"),
  );
}

/** Marks every element outside `keep` inert; the returned function undoes exactly that. */
function makeOutsideInert(keep: HTMLElement): () => void {
  const changed: HTMLElement[] = [];
  for (let node: HTMLElement | null = keep; node && node !== document.body; node = node.parentElement) {
    for (const sibling of node.parentElement?.children ?? []) {
      if (sibling === node || !(sibling instanceof HTMLElement) || sibling.inert || sibling.tagName === "SCRIPT") continue;
      sibling.inert = true;
      changed.push(sibling);
    }
  }
  return () => changed.forEach((element) => (element.inert = false));
}

/** The control a dialog focuses first: a field of its body, else its footer's first button, else anything in its body. */
function firstFocus(panel: HTMLElement): HTMLElement {
  const body = focusablesIn(panel.querySelector(".ui-dialog__body"));
  return (
    body.find((element) => element.matches("[autofocus], [data-autofocus]")) ??
    body.find((element) => element.matches("input, select, textarea")) ??
    focusablesIn(panel.querySelector(".ui-dialog__footer"))[0] ??
    body[0] ??
    panel
  );
}

const isTopDialog = (overlay: HTMLElement | null) => overlay !== null && dialogStack[dialogStack.length - 1] === overlay;

/** A modal dialog that plays its exit animation before it unmounts. */
export function Dialog({ open, title, children, onClose, closeTestId, size = "md", footer }: DialogProps) {
  const [mounted, setMounted] = useState(open);
  const [closing, setClosing] = useState(false);
  const titleId = useId();
  const overlayRef = useRef<HTMLDivElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const active = open && mounted;
  // The opener is read while rendering the opening: by the time effects run a
  // field of the dialog with autoFocus may already hold the focus.
  const openerRef = useRef<HTMLElement | null>(null);
  const wasOpen = useRef(false);
  if (open && !wasOpen.current) {
    const focused = document.activeElement;
    openerRef.current = focused instanceof HTMLElement && focused !== document.body ? focused : null;
  }
  wasOpen.current = open;

  // While open: on top of the stack, the page behind inert, keyboard focus
  // inside; on close focus goes back to the control that opened it.
  useEffect(() => {
    const overlay = overlayRef.current;
    const panel = panelRef.current;
    if (!active || !overlay || !panel) return;
    const opener = openerRef.current && !overlay.contains(openerRef.current) ? openerRef.current : null;
    dialogStack.push(overlay);
    const undoInert = makeOutsideInert(overlay);
    if (!panel.contains(document.activeElement)) firstFocus(panel).focus({ preventScroll: true });
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented || !isTopDialog(overlay)) return;
      event.preventDefault();
      closeRef.current();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      undoInert();
      dialogStack.splice(dialogStack.indexOf(overlay), 1);
      if (opener?.isConnected && !opener.closest("[inert]")) opener.focus({ preventScroll: true });
      // An opener that is gone or disabled leaves the focus with the dialog below, if any.
      const below = dialogStack[dialogStack.length - 1]?.querySelector<HTMLElement>(".ui-dialog");
      if (below && !below.contains(document.activeElement)) firstFocus(below).focus({ preventScroll: true });
    };
  }, [active]);

  useEffect(() => {
    if (open) {
      setMounted(true);
      setClosing(false);
    } else if (mounted) {
      setClosing(true);
    }
  }, [open, mounted]);

  // Unmount even when no exit animation runs (animations turned off).
  useEffect(() => {
    if (!closing) return;
    const timer = window.setTimeout(() => {
      setMounted(false);
      setClosing(false);
    }, 450);
    return () => window.clearTimeout(timer);
  }, [closing]);

  // Tab and Shift+Tab wrap around inside the top dialog.
  const trapTab = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    const panel = panelRef.current;
    if (event.key !== "Tab" || !panel || !isTopDialog(overlayRef.current)) return;
    const items = focusablesIn(panel);
    const first = items[0];
    const last = items[items.length - 1];
    const at = document.activeElement;
    if (!first || !last) {
      event.preventDefault();
      panel.focus();
    } else if (event.shiftKey && (at === first || at === panel || !panel.contains(at))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (at === last || !panel.contains(at))) {
      event.preventDefault();
      first.focus();
    }
  };

  if (!mounted) return null;
  return (
    <div
      ref={overlayRef}
      className={mergeClassNames("ui-dialog-overlay", closing && "is-closing")}
      role="dialog"
      aria-modal="true"
      aria-labelledby={titleId}
      onAnimationEnd={(event) => {
        if (closing && event.target === event.currentTarget) {
          setMounted(false);
          setClosing(false);
        }
      }}
      onKeyDown={trapTab}
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && isTopDialog(event.currentTarget)) onClose();
      }}
    >
      <div ref={panelRef} tabIndex={-1} className={mergeClassNames("ui-dialog", size === "lg" && "ui-dialog--lg")}>
        <div className="ui-dialog__header">
          <h2 id={titleId} className="ui-dialog__title">
            {title}
          </h2>
          <Button
            variant="ghost"
            size="icon"
            className="ui-dialog__close"
            aria-label={translate("common.close")}
            data-testid={closeTestId}
            onClick={onClose}
          >
            <X aria-hidden />
          </Button>
        </div>
        <div className="ui-dialog__body">{children}</div>
        {footer ? <div className="ui-dialog__footer">{footer}</div> : null}
      </div>
    </div>
  );
}
