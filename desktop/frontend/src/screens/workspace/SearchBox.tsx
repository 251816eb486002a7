import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Search } from "lucide-react";
import { useLanguage } from "../../shared/i18n";
import { takeTypedKeys } from "../../shared/typeAhead";

export const SEARCH_DEBOUNCE_MS = 200;

function typingInField(target: EventTarget | null): boolean {
  const element = target instanceof HTMLElement ? target : null;
  if (!element) return false;
  return element.tagName === "INPUT" || element.tagName === "TEXTAREA" || element.tagName === "SELECT" || element.isContentEditable;
}

export function SearchBox({ search, setSearch }: { search: string; setSearch: (text: string) => void }) {
  const { t } = useLanguage();
  const [text, setText] = useState(search);
  const field = useRef<HTMLInputElement>(null);
  const latest = useRef(setSearch);
  latest.current = setSearch;

  const sent = useRef(search);
  // A search cleared or set elsewhere shows here too; our own echo does not
  // overwrite what was typed since.
  useEffect(() => {
    if (search !== sent.current) setText(search);
    sent.current = search;
  }, [search]);

  useEffect(() => {
    if (text === search) return;
    const timer = window.setTimeout(() => {
      performance.mark?.("quarn-search-apply");
      sent.current = text;
      latest.current(text);
    }, SEARCH_DEBOUNCE_MS);
    return () => window.clearTimeout(timer);
  }, [text, search]);

  // The workspace opens (after an unlock) with the focus in the search field,
  // unless something else already holds it; what was typed before it was
  // drawn is in it. Before the page takes another key: a key that came
  // between the focus and the text would be put before the text.
  useLayoutEffect(() => {
    const typed = takeTypedKeys();
    if (document.activeElement && document.activeElement !== document.body) return;
    field.current?.focus({ preventScroll: true });
    if (typed) setText(typed);
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const key = event.key.toLowerCase();
      if ((event.ctrlKey || event.metaKey) && key === "k") {
        event.preventDefault();
        field.current?.focus();
        field.current?.select();
      } else if (key === "/" && !event.ctrlKey && !event.metaKey && !event.altKey && !typingInField(document.activeElement)) {
        event.preventDefault();
        field.current?.focus();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return (
    <div className="search-row">
      <label className="quarn-search-shell">
        <Search aria-hidden />
        <input
          ref={field}
          type="search"
          placeholder={t("workspace.searchPlaceholder")}
          aria-label={t("workspace.searchPlaceholder")}
          value={text}
          onChange={(event) => setText(event.target.value)}
          spellCheck={false}
          autoComplete="off"
          data-testid="search-input"
        />
        <kbd className="search-hint" aria-hidden>
          Ctrl+K
        </kbd>
      </label>
    </div>
  );
}
