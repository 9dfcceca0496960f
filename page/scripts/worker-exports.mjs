// Packages may name an entry for workers apart from the one for pages: the
// page's entry of the HTML entity decoder needs a document, which a worker
// does not have. Vite resolves a worker's imports with the page's
// conditions, so bare imports are sent to the `worker` entry where a
// package has one.
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";

function packageDir(name, from) {
  for (let dir = from; ; dir = dirname(dir)) {
    const candidate = join(dir, "node_modules", name);
    if (existsSync(join(candidate, "package.json"))) return candidate;
    if (dirname(dir) === dir) return null;
  }
}

export function workerExports() {
  return {
    name: "notewisp-worker-exports",
    enforce: "pre",
    resolveId(source, importer) {
      if (!importer || !/^(?:@[\w.-]+\/)?[\w.-]+$/.test(source)) return null;
      const dir = packageDir(source, dirname(importer));
      if (!dir) return null;
      const { exports } = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
      const entry = exports && typeof exports === "object" && !Array.isArray(exports) ? (exports["."] ?? exports).worker : undefined;
      return typeof entry === "string" ? join(dir, entry) : null;
    },
  };
}
