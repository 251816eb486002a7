import {
  forwardRef,
  useEffect,
  useId,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type HTMLAttributes,
  type InputHTMLAttributes,
  type LabelHTMLAttributes,
  type ReactNode,
  type SelectHTMLAttributes,
  type TextareaHTMLAttributes,
} from "react";
import { Eye, EyeOff, X } from "lucide-react";
import { mergeClassNames } from "./classNames";
import { translate, useLanguage } from "./i18n";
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
        tabIndex={-1}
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

/** A modal dialog that plays its exit animation before it unmounts. */
export function Dialog({ open, title, children, onClose, closeTestId, size = "md", footer }: DialogProps) {
  const [mounted, setMounted] = useState(open);
  const [closing, setClosing] = useState(false);
  const titleId = useId();
  const panelRef = useRef<HTMLDivElement>(null);

  // Keyboard focus moves into the dialog and back to where it was on close.
  useEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    const frame = requestAnimationFrame(() => {
      const panel = panelRef.current;
      if (!panel || panel.contains(document.activeElement)) return;
      const target = panel.querySelector<HTMLElement>(
        ".ui-dialog__body input:not([type=hidden]):not(:disabled), .ui-dialog__body select, .ui-dialog__body textarea, .ui-dialog__footer button:not(:disabled)",
      );
      (target ?? panel).focus();
    });
    return () => {
      cancelAnimationFrame(frame);
      if (before && document.contains(before)) before.focus();
    };
  }, [open]);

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

  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, onClose]);

  if (!mounted) return null;
  return (
    <div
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
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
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
