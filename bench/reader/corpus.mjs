// The reader benchmark's documents: the READMEs of the page's installed
// packages, each once (by content), in path order, joined by blank lines and
// repeated until the text holds the asked number of bytes. The same packages
// give the same text.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

/** The page's installed packages. */
export const pageModules = () => fileURLToPath(new URL("../../page/node_modules", import.meta.url));

/** The READMEs of the packages in `modules`, each once (by content), in path order. */
export function readmes(modules = pageModules()) {
  const found = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      let stat;
      try {
        stat = statSync(path);
      } catch {
        continue; // a dangling link
      }
      if (stat.isDirectory()) {
        if (name !== ".bin" && name !== ".vite") walk(path);
      } else if (name.toLowerCase() === "readme.md") found.push(path);
    }
  };
  walk(modules);
  const seen = new Set();
  const texts = [];
  for (const path of found) {
    const text = readFileSync(path, "utf8");
    if (seen.has(text)) continue;
    seen.add(text);
    texts.push(text);
  }
  return texts;
}

/** At least `bytes` bytes of README text, whole READMEs only, from the packages in `modules`. */
export function readmeText(bytes, modules = pageModules()) {
  const texts = readmes(modules);
  const parts = [];
  let size = 0;
  for (let i = 0; size < bytes; i = (i + 1) % texts.length) {
    parts.push(texts[i]);
    size += Buffer.byteLength(texts[i]) + 2;
  }
  return parts.join("\n\n");
}
