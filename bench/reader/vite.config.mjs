// Builds the reader benchmark page with the page's own toolchain and packages
// (bench/lib/serve.mjs links this folder's node_modules to the page's).
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));

export default {
  root: here,
  base: "./",
  logLevel: "warn",
  build: { outDir: `${here}dist`, emptyOutDir: true, target: "es2022", chunkSizeWarningLimit: 100000 },
};
