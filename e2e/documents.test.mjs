// Documents on disk, through the testhost's command channel with real files:
// saves cut short by SIGKILL, another program changing the file between read
// and write, and drafts that outlive the process.
import assert from "node:assert/strict";
import { watch } from "node:fs";
import { lstat, mkdir, readdir, readFile, readlink, stat, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { runOtherProgram } from "./lib/other-program.mjs";
import { startTesthost } from "./lib/testhost.mjs";
import { ok, workFolder } from "./lib/work.mjs";

const NOT_A_DOCUMENT = "只能打开 Markdown 或纯文本文件";

// Small deterministic generator, so a failing round can be replayed with its seed.
function randomFrom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let x = Math.imul(a ^ (a >>> 15), 1 | a);
    x = (x + Math.imul(x ^ (x >>> 7), 61 | x)) ^ x;
    return ((x ^ (x >>> 14)) >>> 0) / 2 ** 32;
  };
}

const describeText = (s) => (s === undefined ? "nothing" : `${s.length} chars ${JSON.stringify(s.slice(0, 40))}…`);

test("a save cut short by SIGKILL leaves the old or the new text, never a mix", { timeout: 180_000 }, async (t) => {
  const ROUNDS = 30;
  const BUDGET_MS = 60_000;
  const MAX_WRITES = 100; // per round; the kill normally comes long before
  const seed = Number(process.env.NOTEWISP_CRASH_SEED ?? Math.floor(Math.random() * 2 ** 31));
  const random = randomFrom(seed);
  t.diagnostic(`seed ${seed} (NOTEWISP_CRASH_SEED=${seed} gives the same texts and delays)`);

  const work = await workFolder(t, "crash");
  const doc = path.join(work, "doc.md");
  const tempName = /^\.doc\.md\.(\d+)-\d+\.tolva-tmp$/;

  // Every text is different all the way through, so a file made of two of
  // them, or of one cut short, equals none of them.
  const textFor = (round, write, bytes) => {
    if (write === 0 && round % 5 === 4) return ""; // empty is a text too
    const line = `round ${round} write ${write}: 文稿 ${"·".repeat(write % 17)} ${random().toString(36)}\n`;
    return `# round ${round} write ${write}\n` + line.repeat(Math.ceil(bytes / Buffer.byteLength(line)));
  };

  let onDisk = "# first text\n";
  await writeFile(doc, onDisk, { mode: 0o640 });
  const mode = (await stat(doc)).mode & 0o7777;
  const leftovers = new Map(); // temporary files the kills left, name -> bytes
  const tally = { rounds: 0, acked: 0, kills: 0, inFlight: 0, newText: 0, oldText: 0, leftovers: 0 };
  const started = performance.now();

  for (let round = 0; round < ROUNDS && performance.now() - started < BUDGET_MS; round++) {
    const host = await startTesthost({ args: [doc], cwd: work });
    try {
      // The start reads exactly what the last kill left, whatever temporary files lie beside it.
      const read = await ok(host, "read_document", { path: doc });
      assert.equal(read.content, onDisk, `round ${round}: read_document after the last kill`);

      let acked = onDisk; // the newest text the shell answered "saved" for
      let pending; // {text} while a write_document has not answered
      let atKill; // what was pending when the kill landed, or null
      const kill = () => {
        if (atKill !== undefined) return;
        atKill = pending ?? null;
        host.process.kill("SIGKILL");
      };
      // Most of a save's time goes to carrying the text over HTTP; the file
      // work is a few milliseconds at its very end. So every other round kills
      // at any moment, and the rest 0-15 ms (mostly the first few) after the
      // save starts touching files (a 3 s fallback keeps the round bounded).
      const bytes = Math.floor(64 * 1024 * 32 ** random()); // 64 KiB to 2 MiB, log-uniform
      const atTempFile = round % 2 === 1;
      const timer = setTimeout(kill, atTempFile ? 3000 : 5 + random() * 600);
      const watcher = watch(work, (_event, name) => {
        // The first sign of file work: a new temporary file, or the document itself.
        if (name !== "doc.md" && (!tempName.test(name ?? "") || leftovers.has(name))) return;
        watcher.close();
        setTimeout(kill, 15 * random() ** 2);
      });
      if (!atTempFile) watcher.close();

      for (let write = 0; write < MAX_WRITES && atKill === undefined; write++) {
        pending = { text: textFor(round, write, bytes) };
        let reply;
        try {
          reply = await host.ipc("write_document", { content: pending.text, force: false });
        } catch (e) {
          if (atKill === undefined) throw e;
          break; // the connection died with the process
        }
        // A reply that made it out before the kill counts: the text is saved.
        assert.equal(reply.status, 200, `round ${round} write ${write}: ${reply.text}`);
        assert.deepEqual(reply.body, { status: "saved" }, `round ${round} write ${write}`);
        acked = pending.text;
        tally.acked++;
        pending = undefined;
      }
      clearTimeout(timer);
      watcher.close();
      kill(); // when no timer has yet: with no write in flight
      assert.deepEqual(await host.exited, { code: null, signal: "SIGKILL" });
      tally.kills++;

      const info = await lstat(doc);
      assert.ok(info.isFile(), `round ${round}: doc.md is no longer a plain file`);
      assert.equal(info.mode & 0o7777, mode, `round ${round}: the file's mode changed`);
      const disk = await readFile(doc, "utf8");
      const allowed = atKill ? [acked, atKill.text] : [acked];
      assert.ok(
        allowed.includes(disk),
        `round ${round}: the file holds ${describeText(disk)}; the last saved text was ${describeText(acked)}` +
          `, the one in flight ${describeText(atKill?.text)}`,
      );
      if (atKill) {
        tally.inFlight++;
        if (disk === atKill.text && disk !== acked) tally.newText++;
        else tally.oldText++;
      }

      // Only the killed write may have left something: its own temporary
      // file, holding the start of the text in flight.
      for (const name of await readdir(work)) {
        if (name === "doc.md") continue;
        const m = tempName.exec(name);
        assert.ok(m, `round ${round}: unexpected file ${name} beside the document`);
        const bytes = await readFile(path.join(work, name));
        if (leftovers.has(name)) {
          assert.ok(bytes.equals(leftovers.get(name)), `round ${round}: an older leftover ${name} changed`);
          continue;
        }
        assert.ok(atKill, `round ${round}: ${name} appeared though no write was in flight`);
        assert.equal(Number(m[1]), host.process.pid, `round ${round}: ${name} is not the killed process's`);
        const sent = Buffer.from(atKill.text);
        assert.ok(
          bytes.length <= sent.length && sent.subarray(0, bytes.length).equals(bytes),
          `round ${round}: ${name} holds bytes never sent`,
        );
        leftovers.set(name, bytes);
        tally.leftovers++;
      }
      onDisk = disk;
      tally.rounds++;
    } finally {
      await host.stop();
    }
  }

  // One more start: the document reads and saves as usual, and the leftovers
  // cannot be opened as documents.
  const host = await startTesthost({ args: [doc], cwd: work });
  t.after(() => host.stop());
  assert.equal((await ok(host, "read_document", { path: doc })).content, onDisk);
  const saved = await ok(host, "write_document", { content: "after the kills\n", force: false });
  assert.deepEqual(saved, { status: "saved" });
  assert.equal(await readFile(doc, "utf8"), "after the kills\n");
  for (const name of leftovers.keys()) {
    const r = await host.ipc("read_document", { path: path.join(work, name) });
    assert.deepEqual([r.status, r.body], [400, NOT_A_DOCUMENT], name);
  }
  assert.deepEqual((await readdir(work)).sort(), ["doc.md", ...leftovers.keys()].sort());

  const seconds = ((performance.now() - started) / 1000).toFixed(1);
  t.diagnostic(
    `${tally.rounds} rounds in ${seconds} s, ${tally.acked} saves answered; ${tally.kills} kills, ` +
      `${tally.inFlight} with a write in flight (${tally.newText} left the new text, ${tally.oldText} the old), ` +
      `${tally.leftovers} temporary files left`,
  );
  assert.ok(tally.rounds >= 10, `only ${tally.rounds} rounds fitted in ${BUDGET_MS} ms`);
  // Without kills during writes the rounds above prove little.
  assert.ok(tally.inFlight >= tally.rounds / 2, `only ${tally.inFlight} of ${tally.rounds} kills hit a write`);
});

// What lies in a folder, links not followed: name -> {kind, text | target, ino}.
async function snapshot(dir, prefix = "") {
  const out = {};
  for (const name of (await readdir(dir)).sort()) {
    const p = path.join(dir, name);
    const info = await lstat(p);
    const key = prefix + name;
    if (info.isSymbolicLink()) out[key] = { kind: "link", target: await readlink(p) };
    else if (info.isDirectory()) Object.assign(out, { [key]: { kind: "dir" } }, await snapshot(p, `${key}/`));
    else out[key] = { kind: "file", ino: info.ino, text: await readFile(p, "utf8") };
  }
  return out;
}

const conflictTitle = "another program acts between read and write: the conflict order, force, and its bytes kept";
test(conflictTitle, { timeout: 120_000 }, async (t) => {
  const work = await workFolder(t, "conflicts");
  const cases = path.join(work, "cases");
  await mkdir(cases);
  // The folder on the command line lets the window open every document in it.
  const host = await startTesthost({ args: [cases], cwd: work });
  t.after(() => host.stop());

  const ORIGINAL = "# as read\n\nfirst words\n";
  const THEIRS = "# the other program's\n\nits words\n";
  const OURS = "# as read\n\nfirst words, edited\n";
  // op: what the other program does; text: what it writes; check: check_document's
  // status ("redirected": a link now stands on the path, reported as changed and
  // never read through); plain / forced: write_document's reply without and with force.
  const rows = [
    { name: "edits it in place", op: "write-in-place", text: THEIRS, check: "changed", plain: "changed", forced: "saved" },
    { name: "edits it in place to the text being saved", op: "write-in-place", text: OURS, check: "changed", plain: "saved", forced: "saved" },
    { name: "deletes it", op: "delete", check: "missing", plain: "missing", forced: "saved" },
    { name: "replaces it with a new inode", op: "replace", text: THEIRS, check: "changed", plain: "changed", forced: "saved" },
    { name: "replaces it with a new inode, same bytes", op: "replace", text: ORIGINAL, check: "unchanged", plain: "changed", forced: "saved" },
    { name: "turns it into a link to another file", op: "link-to-other", text: THEIRS, check: "redirected", plain: "redirected", forced: "redirected" },
    { name: "moves it aside and links to it", op: "move-and-link", check: "redirected", plain: "redirected", forced: "redirected" },
    { name: "hard-links it elsewhere and replaces it", op: "hard-link-and-replace", text: THEIRS, check: "changed", plain: "changed", forced: "saved" },
    { name: "makes its folder a link loop", op: "folder-link-loop", check: "redirected", plain: "redirected", forced: "redirected" },
    { name: "swaps its folder for a link to a look-alike", op: "folder-to-link", text: THEIRS, check: "redirected", plain: "redirected", forced: "redirected" },
  ];
  const reply = (status) => (status === "saved" ? { status } : { status: "conflict", reason: status });

  let n = 0;
  for (const row of rows) {
    for (const force of [false, true]) {
      const expected = force ? row.forced : row.plain;
      await t.test(`${row.name}${force ? ", forced" : ""}: ${expected}`, async () => {
        const dir = path.join(cases, `case-${n++}`);
        const doc = path.join(dir, "notes", "doc.md");
        const aside = path.join(dir, "elsewhere");
        await mkdir(path.dirname(doc), { recursive: true });
        await mkdir(aside);
        await writeFile(doc, ORIGINAL);
        assert.equal((await ok(host, "read_document", { path: doc })).content, ORIGINAL);

        await runOtherProgram(row.op, { doc, aside, text: row.text });
        const theirs = await snapshot(dir);

        const check = await host.ipc("check_document", {});
        if (row.check === "redirected") {
          assert.equal(check.status, 200, check.text);
          assert.deepEqual(check.body, { status: "changed", reason: "redirected" }, "check_document");
        } else {
          assert.equal(check.status, 200, check.text);
          assert.equal(check.body.status, row.check, "check_document");
          if (row.check === "changed") assert.equal(check.body.content, row.text, "check_document's text");
        }

        const write = await host.ipc("write_document", { content: OURS, force });
        assert.equal(write.status, 200, write.text);
        assert.deepEqual(write.body, reply(expected));

        const after = await snapshot(dir);
        if (expected !== "saved") {
          // Not a byte, inode or link of the other program's work was touched.
          assert.deepEqual(after, theirs);
          // The window still holds what it read: the same save conflicts again.
          const again = await host.ipc("write_document", { content: OURS, force });
          assert.deepEqual(again.body, write.body, "the same save a second time");
          return;
        }
        // Saved: the document holds our text; everything else is as the other program left it.
        const { ino: _, ...doc1 } = after["notes/doc.md"];
        assert.deepEqual(doc1, { kind: "file", text: OURS });
        assert.deepEqual({ ...after, "notes/doc.md": undefined }, { ...theirs, "notes/doc.md": undefined });
        // The saved file is now the window's: a plain save of a new text follows without conflict.
        const next = await ok(host, "write_document", { content: `${OURS}more\n`, force: false });
        assert.deepEqual(next, { status: "saved" });
        assert.equal(await readFile(doc, "utf8"), `${OURS}more\n`);
      });
    }
  }
});

test("an untitled window's draft is on disk at once and reopens after a crash", { timeout: 60_000 }, async (t) => {
  const work = await workFolder(t, "drafts");
  const env = { HOME: path.join(work, "home"), XDG_DATA_HOME: path.join(work, "data") };
  await mkdir(env.HOME);
  await mkdir(env.XDG_DATA_HOME);
  const draftsDir = path.join(env.XDG_DATA_HOME, "local.tolva", "drafts");

  const first = await startTesthost({ env, cwd: work });
  t.after(() => first.stop());
  // Two more untitled windows, as second launches without a path open them.
  for (let i = 0; i < 2; i++) {
    const body = JSON.stringify({ cwd: work, args: ["notewisp"] });
    const res = await first.fetch("/test/second-instance", { method: "POST", body });
    assert.equal(res.status, 200);
  }
  const labels = ["doc-0", "doc-1", "doc-2"];
  for (let i = 0; i < 50 && (await first.windows()).length < labels.length; i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual((await first.windows()).map((w) => w.label), labels);

  const texts = {
    "doc-0": ["# draft one\n", "# draft one\n\nsecond version, 文稿\n"],
    "doc-1": ["# draft two\n"],
    "doc-2": ["  \n\t\u3000\n"], // blank: not worth reopening
  };
  const ids = {};
  // doc-1 writes first, so its draft has the smaller id and reopens first.
  for (const label of ["doc-1", "doc-0", "doc-2"]) {
    assert.deepEqual((await ok(first, "window_init", {}, { window: label })).startup, { kind: "empty" }, label);
    for (const content of texts[label]) {
      const id = await ok(first, "draft_write", { content }, { window: label });
      assert.equal(typeof id, "string");
      if (ids[label]) assert.equal(id, ids[label], `${label} keeps its draft id`);
      ids[label] = id;
      // On disk before the answer came back.
      assert.equal(await readFile(path.join(draftsDir, `${id}.md`), "utf8"), content, label);
    }
  }
  assert.ok(ids["doc-1"] < ids["doc-0"], JSON.stringify(ids));
  assert.deepEqual((await readdir(draftsDir)).sort(), labels.map((l) => `${ids[l]}.md`).sort());

  first.process.kill("SIGKILL");
  await first.exited;

  const second = await startTesthost({ env, cwd: work });
  t.after(() => second.stop());
  // One window per draft that has words, in ascending id order; the blank one is gone.
  const kept = ["doc-1", "doc-0"];
  const windows = await second.windows();
  assert.equal(windows.length, kept.length, JSON.stringify(windows));
  for (const [i, { label }] of windows.entries()) {
    const from = kept[i];
    assert.deepEqual((await ok(second, "window_init", {}, { window: label })).startup, {
      kind: "draft",
      id: ids[from],
      content: texts[from].at(-1),
    });
  }
  assert.deepEqual((await readdir(draftsDir)).sort(), kept.map((l) => `${ids[l]}.md`).sort());

  // The reopened window goes on writing to the same draft.
  const label = windows[0].label;
  assert.equal(await ok(second, "draft_write", { content: "# draft, reopened\n" }, { window: label }), ids[kept[0]]);
  assert.equal(await readFile(path.join(draftsDir, `${ids[kept[0]]}.md`), "utf8"), "# draft, reopened\n");
});

test("a document answer of a hundred megabytes is written out while the shell keeps answering", { timeout: 120_000 }, async (t) => {
  const work = await workFolder(t, "big-answer");
  const doc = path.join(work, "controls.md");
  // 20 MiB of U+0001 is still a document the shell opens, and takes 120 MiB as sent.
  const size = 20 * 1024 * 1024;
  await writeFile(doc, Buffer.alloc(size, 1));
  const host = await startTesthost({ args: [work], cwd: work });
  t.after(() => host.stop());

  // Taken in pieces, not parsed: parsing 120 MB here would stall this process's own timing.
  let done = false;
  const began = performance.now();
  const reading = (async () => {
    const res = await host.fetch("/ipc/read_document", {
      method: "POST",
      headers: { "content-type": "application/json", "x-tolva-window": "doc-0" },
      body: JSON.stringify({ path: doc }),
    });
    let length = 0;
    let head = "";
    for await (const piece of res.body) {
      if (head.length < 200) head += Buffer.from(piece).toString("latin1", 0, 200);
      length += piece.length;
    }
    return { status: res.status, length, head };
  })().finally(() => {
    done = true;
  });
  const waits = [];
  while (!done) {
    const start = performance.now();
    const ping = await host.ipc("test_report", { result: "ok" });
    assert.equal(ping.status, 200, ping.text);
    waits.push(performance.now() - start);
  }
  const answer = await reading;
  assert.equal(answer.status, 200, answer.head);
  assert.ok(answer.length > 6 * size, `${answer.length} bytes`);
  const took = performance.now() - began;
  const worst = Math.max(...waits);
  t.diagnostic(`${waits.length} small calls meanwhile, the slowest ${worst.toFixed(0)} ms, the answer ${took.toFixed(0)} ms`);
  // Judged against the answer's own time, so a busy machine slows both sides alike:
  // a loop held while the body is written answers nothing until most of it is out.
  assert.ok(waits.length >= 10, `only ${waits.length} small calls answered while ${took.toFixed(0)} ms of answer was written`);
  assert.ok(worst < took / 4, `a small call waited ${worst.toFixed(0)} ms of the answer's ${took.toFixed(0)} ms`);
});
