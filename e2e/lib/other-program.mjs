// "Another program" for the document tests: a separate node process that does
// one thing to a document the shell has open, checks it did what its name
// says, and exits (0 when done, 1 with the reason on stderr).
//
//   node other-program.mjs '{"op": "...", "doc": "/abs/notes/doc.md", "aside": "/abs/elsewhere", "text": "..."}'
//
// `aside` is a folder outside the document's folder for the ops that move or
// link the file there.
import { execFile } from "node:child_process";
import {
  linkSync,
  lstatSync,
  mkdirSync,
  renameSync,
  statSync,
  symlinkSync,
  unlinkSync,
  writeFileSync,
} from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const self = fileURLToPath(import.meta.url);

function replaceWithNewFile(doc, text) {
  const temp = path.join(path.dirname(doc), `.other-program-${process.pid}.tmp`);
  writeFileSync(temp, text);
  renameSync(temp, doc);
}

const ops = {
  // Same inode, new bytes: open with O_TRUNC and write, as most editors' plain save does.
  "write-in-place"({ doc, text }) {
    const before = statSync(doc).ino;
    writeFileSync(doc, text);
    if (statSync(doc).ino !== before) throw new Error("the inode changed");
  },
  delete({ doc }) {
    unlinkSync(doc);
  },
  // A new inode under the same name: write a temporary file, rename it over.
  replace({ doc, text }) {
    const before = statSync(doc).ino;
    replaceWithNewFile(doc, text);
    if (statSync(doc).ino === before) throw new Error("the inode stayed the same");
  },
  // The name becomes a symbolic link to another file with other bytes.
  "link-to-other"({ doc, aside, text }) {
    const other = path.join(aside, "other.md");
    writeFileSync(other, text);
    unlinkSync(doc);
    symlinkSync(other, doc);
  },
  // The file itself moves aside and a symbolic link to it takes its name: the
  // path still reaches the same inode and the same bytes.
  "move-and-link"({ doc, aside }) {
    const moved = path.join(aside, path.basename(doc));
    const before = statSync(doc).ino;
    renameSync(doc, moved);
    symlinkSync(moved, doc);
    if (statSync(doc).ino !== before) throw new Error("the link does not reach the moved file");
  },
  // A second name for the file elsewhere, then a new file under the old name.
  "hard-link-and-replace"({ doc, aside, text }) {
    const before = statSync(doc).ino;
    linkSync(doc, path.join(aside, path.basename(doc)));
    replaceWithNewFile(doc, text);
    if (statSync(path.join(aside, path.basename(doc))).ino !== before) throw new Error("the hard link moved");
  },
  // The document's folder moves aside and a link to a look-alike folder takes
  // its name: the same path now reaches another file of the same name.
  "folder-to-link"({ doc, aside, text }) {
    const folder = path.dirname(doc);
    const lookalike = path.join(aside, "lookalike");
    mkdirSync(lookalike);
    writeFileSync(path.join(lookalike, path.basename(doc)), text);
    renameSync(folder, path.join(aside, path.basename(folder)));
    symlinkSync(lookalike, folder);
  },
  // The document's folder moves aside and a link to itself takes its name:
  // the document's path cannot be looked at any more (ELOOP).
  "folder-link-loop"({ doc, aside }) {
    const folder = path.dirname(doc);
    renameSync(folder, path.join(aside, path.basename(folder)));
    symlinkSync(path.basename(folder), folder);
    try {
      lstatSync(doc);
    } catch (e) {
      if (e.code === "ELOOP") return;
      throw e;
    }
    throw new Error("the document's path still resolves");
  },
};

/** Runs `op` in a child node process; resolves once it has finished. */
export function runOtherProgram(op, { doc, aside, text = "" }) {
  return new Promise((resolve, reject) => {
    execFile(
      process.execPath,
      [self, JSON.stringify({ op, doc, aside, text })],
      { timeout: 10_000 },
      (err, _stdout, stderr) => (err ? reject(new Error(`other program ${op}: ${err.message}\n${stderr}`)) : resolve()),
    );
  });
}

if (process.argv[1] === self) {
  try {
    const job = JSON.parse(process.argv[2]);
    const run = ops[job.op];
    if (!run) throw new Error(`unknown op ${job.op}`);
    run(job);
  } catch (e) {
    process.stderr.write(`${e.stack ?? e}\n`);
    process.exit(1);
  }
}
