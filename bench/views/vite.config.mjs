// Builds the views benchmark page with the page's own toolchain and packages:
// `cd page && npx vite build --config ../bench/views/vite.config.mjs`, with
// bench/views/node_modules linked to the page's packages (run.mjs links it).
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));

export default {
  root: here,
  base: "./",
  logLevel: "warn",
  // BENCH_NO_MINIFY=1 keeps function names readable in CPU profiles (profile.mjs sets it).
  build: {
    outDir: `${here}dist`,
    emptyOutDir: true,
    target: "es2022",
    chunkSizeWarningLimit: 100000,
    ...(process.env.BENCH_NO_MINIFY ? { minify: false } : {}),
  },
};
