import { defineConfig } from "vite";

// The shell embeds dist/ and serves it under its own origin, so every asset
// key must stay "/index.html" or "/assets/<name>".
export default defineConfig({
  base: "/",
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    target: "es2022",
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.ts"],
    // The differential tests run whole corpora through the editor kit; on a
    // busy two-core machine one case takes far longer than the default 5 s.
    testTimeout: 120_000,
  },
});
