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
  },
});
