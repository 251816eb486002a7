import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";

// A line holding a text literal of 60 characters or more, opened at the line's
// start or after "(", "[", ",", ":", "=", "?" or "+" (so that the span between
// two short texts is none).
const LONG_TEXT = String.raw`(^\s*|[\[(,:=?+]\s*)("(?:[^"\\]|\\.){60,}"|'(?:[^'\\]|\\.){60,}'|` + "`[^`]{60,}`)";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}", "unlock/**/*.{ts,tsx}"],
    languageOptions: { globals: globals.browser },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "warn",
    },
  },
  {
    files: ["tests/**/*.{ts,tsx,mjs,js}", "vite.config.ts", "eslint.config.js"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  {
    // A fixed pause passes on a quiet machine and fails on a busy one.
    files: ["tests/browser/**/*.mjs"],
    rules: {
      "no-restricted-properties": [
        "error",
        { property: "waitForTimeout", message: "Wait on what the flow expects: until, callMade, settled, still (support.mjs)." },
      ],
    },
  },
  {
    rules: {
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrors: "none" }],
      // Lines a reader takes in at once; a long text (a dictionary entry, a
      // test's expected sentence) stays on its line.
      "max-len": ["error", { code: 160, ignoreUrls: true, ignoreRegExpLiterals: true, ignorePattern: LONG_TEXT }],
    },
  },
);
