// Updates through the browser host against the fake feed of tests/peers on
// 127.0.0.1, with a signing key made for the run: the start-up check, the
// endpoint fallback, the failure throttle, the download and the restart that
// installs over a copy of the testhost.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmod, copyFile, mkdtemp, readFile, rm, stat, unlink, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { makeKey, manifest } from "../tests/peers/minisign.mjs";
import { startPeer } from "./lib/peers.mjs";
import { openEventStream, startTesthost, testhostPath } from "./lib/testhost.mjs";

const TIMEOUT = { timeout: 90_000 };
const key = makeKey();

describe("updates against a fake feed", TIMEOUT, () => {
  let feed;
  const hosts = [];
  before(async () => {
    feed = await startPeer("update-feed.mjs");
  });
  after(async () => {
    for (const h of hosts) await h.stop();
    await feed?.stop();
  });

  async function offer(version, bytes, { signedVersion = version } = {}) {
    const signature = key.sign(bytes, `timestamp:1765000000\tversion:${signedVersion}`);
    await feed.script("GET /latest.json", [
      { json: manifest({ version, notes: `v${version}：修复`, url: `${feed.url}/p.bin`, signature }), repeat: true },
    ]);
    await feed.script("GET /p.bin", [{ base64: Buffer.from(bytes).toString("base64"), repeat: true }]);
  }

  async function start({ endpoints = `${feed.url}/latest.json`, program, env = {} } = {}) {
    const h = await startTesthost({
      program,
      env: { NOTEWISP_TEST_UPDATE_ENDPOINTS: endpoints, NOTEWISP_TEST_UPDATE_PUBKEY: key.configured, ...env },
    });
    hosts.push(h);
    return h;
  }

  async function until(what, check, ms = 10_000) {
    const end = Date.now() + ms;
    for (;;) {
      const v = await check();
      if (v) return v;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  test("the start-up check tells the window; the page's own check gets the same release", async () => {
    await feed.reset();
    await offer("4.2.4", "pkg");
    const host = await start();
    const events = await openEventStream(host, "doc-0");
    try {
      const info = await events.next("update-available");
      assert.deepEqual(info, { version: "4.2.4", currentVersion: "4.2.3", notes: "v4.2.4：修复" });
    } finally {
      events.close();
    }
    const asked = (await feed.requests()).length;
    const again = await host.ipc("check_update", { automatic: true });
    assert.equal(again.body.version, "4.2.4");
    assert.equal((await feed.requests()).length, asked, "answered without the feed");

    for (const sameOrOlder of ["4.2.3", "4.1.0"]) {
      await feed.reset();
      await offer(sameOrOlder, "pkg");
      const r = await host.ipc("check_update", { automatic: false });
      assert.equal(r.status, 200, r.text);
      assert.equal(r.body, null, sameOrOlder);
    }
    assert.equal((await host.ipc("update_status")).body.availableVersion, null);
  });

  test("a feed that does not answer hands over to the next one", async () => {
    await feed.reset();
    await offer("4.2.4", "pkg");
    const host = await start({ endpoints: `http://127.0.0.1:1/latest.json, ${feed.url}/gone.json,${feed.url}/latest.json` });
    const events = await openEventStream(host, "doc-0");
    try {
      assert.equal((await events.next("update-available")).version, "4.2.4");
    } finally {
      events.close();
    }
    assert.deepEqual(
      (await feed.requests()).map((r) => r.path),
      ["/gone.json", "/latest.json"],
    );
  });

  test("a failed start-up check is recorded and holds off automatic checks", async () => {
    await feed.reset();
    await feed.script("GET /latest.json", [{ status: 500, body: "down", repeat: true }]);
    const host = await start();
    const status = await until("the failure", async () => {
      const s = (await host.ipc("update_status")).body;
      return s.lastError ? s : null;
    });
    assert.equal(status.lastError, "暂时无法获取更新信息，请稍后再试");
    assert.equal(status.lastChecked, null);
    const state = JSON.parse(await readFile(path.join(host.dataDir, "state.json"), "utf8"));
    const settings = Array.isArray(state) ? state[0] : state.settings;
    assert.ok(settings.lastUpdateFailedAt > 0, JSON.stringify(settings));
    await until("the report on stderr", async () => /update: 自动检查失败：暂时无法获取更新信息，请稍后再试/.test(host.stderr));

    const asked = (await feed.requests()).length;
    assert.equal((await host.ipc("check_update", { automatic: true })).body, null);
    assert.equal((await feed.requests()).length, asked, "throttled: the feed was not asked");
    // A manual check still goes out and answers the failure itself.
    const manual = await host.ipc("check_update", { automatic: false });
    assert.equal(manual.status, 400);
    assert.equal(manual.body, "暂时无法获取更新信息，请稍后再试");
  });

  test("a download reports progress to the calling window only and stages the package", async () => {
    await feed.reset();
    const pkg = Buffer.alloc(3 * 1024 * 1024, 7);
    await offer("4.2.4", pkg);
    const host = await start();
    assert.equal((await host.ipc("new_window")).status, 200);
    await until("the second window", async () => (await host.windows()).length === 2);
    const mine = await openEventStream(host, "doc-1");
    const other = await openEventStream(host, "doc-0");
    try {
      await until("the offer", async () => (await host.ipc("update_status")).body.availableVersion === "4.2.4");
      const reply = host.ipc("download_update", {}, { window: "doc-1" });
      let last;
      do last = await mine.next("update-progress");
      while (last.downloaded < pkg.length);
      assert.deepEqual(last, { downloaded: pkg.length, total: pkg.length });
      const r = await reply;
      assert.equal(r.status, 200, r.text);
      assert.equal(r.body, "4.2.4");
      const progressEvents = mine.events.filter((e) => e.event === "update-progress");
      assert.ok(progressEvents.length <= 101, `${progressEvents.length} progress events`);
      await assert.rejects(other.next("update-progress", 1000), /no update-progress event/);
    } finally {
      mine.close();
      other.close();
    }
    const staged = path.join(host.dataDir, "update-4.2.4.bin");
    assert.ok(pkg.equals(await readFile(staged)));
    assert.equal((await stat(staged)).mode & 0o777, 0o600);

    // Offered again, then the package is gone from the feed.
    await feed.reset();
    await offer("4.2.5", pkg);
    await feed.reset();
    await feed.script("GET /latest.json", [
      {
        json: manifest({ version: "4.2.5", url: `${feed.url}/p.bin`, signature: key.sign(pkg, "version:4.2.5") }),
        repeat: true,
      },
    ]);
    assert.equal((await host.ipc("check_update", { automatic: false })).body.version, "4.2.5");
    const missing = await host.ipc("download_update");
    assert.equal(missing.status, 400);
    assert.equal(missing.body, "下载更新失败，请检查网络连接后重试");
    assert.equal((await host.ipc("update_status")).body.availableVersion, "4.2.5");
  });

  // The package is a small program built here that writes down how it was
  // started, so the started program can be seen.
  async function installableHost() {
    const dir = await mkdtemp(path.join(tmpdir(), "nw-install-"));
    const program = path.join(dir, "notewisp-testhost");
    await copyFile(testhostPath, program);
    await chmod(program, 0o755);
    const source = path.join(dir, "probe.c");
    await writeFile(
      source,
      '#include <stdio.h>\n#include <stdlib.h>\nint main(int argc, char** argv) {\n' +
        '  FILE* f = fopen(getenv("NW_PROBE_MARKER"), "w");\n' +
        '  if (!f) return 1;\n  for (int i = 1; i < argc; ++i) fprintf(f, "%s\\n", argv[i]);\n  return fclose(f);\n}\n',
    );
    execFileSync("cc", ["-O2", "-o", path.join(dir, "probe"), source]);
    const bytes = await readFile(path.join(dir, "probe"));
    await feed.reset();
    await offer("4.2.4", bytes);
    const marker = path.join(dir, "started");
    const host = await start({ program, env: { NW_PROBE_MARKER: marker } });
    await until("the offer", async () => (await host.ipc("update_status")).body.availableVersion === "4.2.4");
    const r = await host.ipc("download_update");
    assert.equal(r.status, 200, r.text);
    return { host, dir, program, bytes, marker };
  }

  test("restart_to_update closes every window through its guard, installs and starts the new program", async () => {
    const { host, dir, program, bytes, marker } = await installableHost();
    try {
      const before = (await stat(program)).ino;
      assert.equal((await host.ipc("set_close_guard", { guard: true })).status, 200);
      const events = await openEventStream(host, "doc-0");
      try {
        assert.equal((await host.ipc("restart_to_update")).status, 200);
        assert.deepEqual(await events.next("close-requested"), { quitting: true });
        // The page refuses once: nothing happens, and nothing is installed later.
        assert.equal((await host.ipc("cancel_quit")).status, 200);
        assert.equal((await host.windows()).length, 1);
        assert.equal((await host.ipc("restart_to_update")).status, 200);
        assert.deepEqual(await events.next("close-requested"), { quitting: true });
        host.ipc("close_window").catch(() => {});
      } finally {
        events.close();
      }
      const { code } = await host.exited;
      assert.equal(code, 0);
      assert.notEqual((await stat(program)).ino, before, "the executable was replaced");
      assert.ok(bytes.equals(await readFile(program)));
      await assert.rejects(stat(path.join(host.dataDir, "update-4.2.4.bin")), /ENOENT/);
      // The new program started, with the flag of a launch after an update.
      const started = await until("the new program", async () => readFile(marker, "utf8").catch(() => null));
      assert.equal(started, "--updated\n");
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });

  test("with the staged package gone the program stays, with one empty window", async () => {
    const { host, dir, program } = await installableHost();
    try {
      const before = (await stat(program)).ino;
      await unlink(path.join(host.dataDir, "update-4.2.4.bin"));
      assert.equal((await host.ipc("restart_to_update")).status, 200);
      const windows = await until("a fresh window", async () => {
        const w = await host.windows();
        return w.length === 1 && w[0].label !== "doc-0" ? w : null;
      });
      assert.equal(windows.length, 1);
      await until("the report on stderr", async () => /update: 暂存的更新包不见了，已取消安装/.test(host.stderr));
      assert.equal((await stat(program)).ino, before);
      assert.equal(host.process.exitCode, null);
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });
});
