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

// The main page fetches the icon set beside the component library while the
// screens module (its only user) is still loading.
function preloadIconsOnMainPage(): Plugin {
  return {
    name: "preload-icons-on-main-page",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, context) {
        if (!context.filename.endsWith("/index.html") || context.filename.includes("/unlock/")) return;
        const icons = Object.values(context.bundle ?? {}).find((item) => item.type === "chunk" && item.name === "vendor-icons");
        if (!icons) return;
        return [{ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: `/${icons.fileName}` }, injectTo: "head" }];
      },
    },
  };
}

function chunkFor(id: string): string | undefined {
  if (id.endsWith("/src/bootstrap.ts")) return "bootstrap";
  if (id.includes("/src/shared/") && !id.includes("/src/shared/mock.ts")) return "shared";
  if (!id.includes("node_modules")) return undefined;
  if (/node_modules\/(react|react-dom|scheduler)\//.test(id)) return "vendor-ui";
  if (id.includes("@tanstack/query") || id.includes("@tanstack/react-query")) return "vendor-query";
  if (id.includes("lucide-react")) return "vendor-icons";
  if (id.includes("@tanstack/virtual") || id.includes("@tanstack/react-virtual")) return "vendor-table";
  return undefined;
}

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
        manualChunks: chunkFor,
      },
    },
  },
  test: {
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
    environment: "node",
  },
});
