// Builds the benchmark page with the page's own toolchain and packages:
// `cd page && npx vite build --config ../bench/editor/vite.config.mjs`, with
// bench/editor/node_modules linked to the page's packages (run.mjs links it).
import { fileURLToPath } from "node:url";
import { workerExports } from "../../page/scripts/worker-exports.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));

// A plain object: this folder has no packages of its own to import Vite from.
export default {
  root: here,
  base: "./",
  logLevel: "warn",
  worker: { plugins: () => [workerExports()] },
  build: { outDir: `${here}dist`, emptyOutDir: true, target: "es2022", chunkSizeWarningLimit: 100000 },
};
