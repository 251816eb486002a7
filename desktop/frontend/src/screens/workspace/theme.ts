import { useCallback, useEffect, useState } from "react";

export type Theme = "light" | "dark";

function storedTheme(): Theme {
  try {
    return window.localStorage.getItem("quarn_theme") === "dark" ? "dark" : "light";
  } catch {
    return "light";
  }
}

// Every screen holding the theme (the sidebar switch, the settings) follows a change made in another.
const listeners = new Set<(theme: Theme) => void>();

function applyTheme(theme: Theme): void {
  try {
    window.localStorage.setItem("quarn_theme", theme);
  } catch {
    // The theme still applies to this page.
  }
  document.documentElement.classList.toggle("dark", theme === "dark");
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
