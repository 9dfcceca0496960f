import { defineConfig, type Plugin } from "vite";
import { fileURLToPath } from "node:url";
import { readFileSync } from "node:fs";
import { buildNotices } from "./scripts/notices.mjs";
import { workerExports } from "./scripts/worker-exports.mjs";
import { asciiOutput } from "./scripts/ascii-output.mjs";
import { lateStringWidth } from "./scripts/late-string-width.mjs";

const pageDir = fileURLToPath(new URL(".", import.meta.url));

// The licences overlay's text, made from the dependencies of this very build.
function notices(): Plugin {
  const id = "virtual:notices";
  return {
    name: "notewisp-notices",
    resolveId: (source) => (source === id ? "\0" + id : null),
    load(source) {
      if (source !== "\0" + id) return null;
      const version = JSON.parse(readFileSync(pageDir + "package.json", "utf8")).version;
      const text = buildNotices({ pageDir, shellDir: pageDir + "../shell", version });
      return `export default ${JSON.stringify(text)};`;
    },
  };
}

// The editor kit imports KaTeX at its top, which would put it in the page's
// first script; it gets the module that loads KaTeX on the first formula.
function lateKatex(): Plugin {
  const shim = pageDir + "src/rendering/katex-lazy.ts";
  return {
    name: "notewisp-late-katex",
    enforce: "pre",
    resolveId(source, importer) {
      if (source === "katex" && importer && /[\\/]node_modules[\\/]@milkdown[\\/]crepe[\\/]/.test(importer)) return shim;
      return null;
    },
  };
}

// The editor kit's code blocks bring CodeMirror with them, which would put
// it in the page's first script: the kit gets the module that loads them with
// the first code block, and its start-up module (which imports CodeMirror for
// a code-block feature and defaults the rich editor does not use) gets inert
// stand-ins.
function lateCodeBlocks(): Plugin {
  const shim = pageDir + "src/editor/code-block-late.ts";
  const real = pageDir + "src/editor/code-block-kit.ts";
  const unused = pageDir + "src/editor/code-mirror-unused.ts";
  const codeBlocks = new Set(["@milkdown/kit/component/code-block", "@milkdown/components/code-block"]);
  const fromKit = new Set(["@codemirror/commands", "@codemirror/view", "@codemirror/language-data", "@codemirror/theme-one-dark", "codemirror"]);
  const crepe = /[\\/]node_modules[\\/]@milkdown[\\/]crepe[\\/]/;
  return {
    name: "notewisp-late-code-blocks",
    enforce: "pre",
    resolveId(source, importer) {
      if (!importer) return null;
      const from = importer.split("?")[0];
      if (codeBlocks.has(source) && from !== real && from !== shim) return shim;
      if (fromKit.has(source) && crepe.test(from)) return unused;
      return null;
    },
  };
}

// The editor kit's list items mount a component app per item; the kit gets
// the page's own view of them in its place (see src/editor/list-item-view.ts).
function plainListItems(): Plugin {
  const own = pageDir + "src/editor/list-item-view.ts";
  const kit = new Set(["@milkdown/kit/component/list-item-block", "@milkdown/components/list-item-block"]);
  return {
    name: "notewisp-plain-list-items",
    enforce: "pre",
    resolveId(source, importer) {
      if (!importer || !kit.has(source) || importer.split("?")[0] === own) return null;
      return own;
    },
  };
}

// The shell embeds dist/ and serves it under its own origin, so every asset
// key must stay "/index.html" or "/assets/<name>".
export default defineConfig({
  base: "/",
  plugins: [notices(), lateKatex(), lateCodeBlocks(), plainListItems(), lateStringWidth(), asciiOutput()],
  worker: { plugins: () => [workerExports(), asciiOutput()] },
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
    // The editor kit goes through this build's plug-ins, as in the page: its code blocks are the late ones.
    server: { deps: { inline: ["@milkdown/crepe"] } },
  },
});
