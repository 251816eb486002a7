import { useCallback, useEffect, useState } from "react";
import { tellShellPreferences } from "../../shared/bindings";
import { readStored, writeStored } from "../../shared/storage";

export type Theme = "light" | "dark";

const THEME_KEY = "quarn_theme";

function storedTheme(): Theme {
  return readStored(THEME_KEY) === "dark" ? "dark" : "light";
}

// Every screen holding the theme (the sidebar switch, the settings) follows a change made in another.
const listeners = new Set<(theme: Theme) => void>();

function applyTheme(theme: Theme): void {
  // Without storage the theme still applies to this page.
  writeStored(THEME_KEY, theme);
  document.documentElement.classList.toggle("dark", theme === "dark");
  tellShellPreferences();
  for (const listener of [...listeners]) listener(theme);
}

export function useTheme() {
  const [theme, setThemeState] = useState<Theme>(storedTheme);
  useEffect(() => {
    listeners.add(setThemeState);
    return () => {
      listeners.delete(setThemeState);
    };
  }, []);
  const setTheme = useCallback((next: Theme) => {
    applyTheme(next);
    setThemeState(next);
  }, []);
  const toggleTheme = useCallback(() => {
    const next: Theme = storedTheme() === "dark" ? "light" : "dark";
    applyTheme(next);
    setThemeState(next);
    return next;
  }, []);
  return { theme, setTheme, toggleTheme, isDark: theme === "dark" };
}
