import { defineConfig } from "vitest/config";
import type { Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { resolve } from "node:path";
import { copyFileSync } from "node:fs";

// The shell loads the unlock window from "unlock/index.html"; a copy at
// "unlock.html" serves the same page to hosts that ask for the flat name.
function flatUnlockCopy(): Plugin {
  return {
    name: "flat-unlock-copy",
    apply: "build",
    closeBundle() {
      const out = resolve(import.meta.dirname, "dist");
      copyFileSync(resolve(out, "unlock/index.html"), resolve(out, "unlock.html"));
    },
  };
}

// The main page fetches the icons of its screens beside the component library
// while the screens module (their only user) is still loading.
function preloadIconsOnMainPage(): Plugin {
  return {
    name: "preload-icons-on-main-page",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, context) {
        if (!context.filename.endsWith("/index.html") || context.filename.includes("/unlock/")) return;
        return Object.values(context.bundle ?? {})
          .filter((item) => item.type === "chunk" && item.name.startsWith("vendor-icons") && !html.includes(item.fileName))
          .map((icons) => ({ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: `/${icons.fileName}` }, injectTo: "head" as const }));
      },
    },
  };
}

// Chunks by who loads them. Higher priorities claim their modules first, so a
// library is never pulled into the chunk of a module that imports it: the
// unlock window loads React, the shared module and the icons it shows (the
// icons are split by the windows that use them), never the list virtualiser
// that only the main window's screens use.
const chunkGroups = [
  { name: "vendor-ui", test: /node_modules[\\/](react|react-dom|scheduler)[\\/]/, priority: 50 },
  { name: "vendor-icons", test: /node_modules[\\/]lucide-react[\\/]/, priority: 40, entriesAware: true },
  { name: "vendor-table", test: /node_modules[\\/]@tanstack[\\/](react-)?virtual/, priority: 30 },
  { name: "bootstrap", test: /[\\/]src[\\/]bootstrap\.ts$/, priority: 20 },
  { name: "shared", test: (id: string) => /[\\/]src[\\/]shared[\\/]/.test(id) && !/[\\/]shared[\\/]mock(\.ts$|[\\/])/.test(id), priority: 10 },
];

export default defineConfig({
  base: "/",
  plugins: [react(), preloadIconsOnMainPage(), flatUnlockCopy()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        unlock: resolve(import.meta.dirname, "unlock/index.html"),
      },
      output: {
        codeSplitting: { groups: chunkGroups },
        // Split groups are named after their users ("vendor-icons~unlock~index").
        chunkFileNames: (chunk) => `assets/${chunk.name.replaceAll("~", "-")}-[hash].js`,
      },
    },
  },
  test: {
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
    environment: "node",
    // A guard against a hang, not a speed check: the first import of a module
    // is transformed on the spot, which took over the 5 s default on a busy
    // machine.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
