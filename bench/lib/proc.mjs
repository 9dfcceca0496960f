// The processes below a benchmark's browser or host, and the memory they hold.
import { readdirSync, readFileSync } from "node:fs";

function processTable() {
  const table = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const comm = stat.slice(stat.indexOf("(") + 1, close);
      const ppid = Number(stat.slice(close + 2).split(" ")[1]);
      table.push({ pid: Number(name), ppid, comm });
    } catch {
      // gone meanwhile
    }
  }
  return table;
}

/** `root` and every process below it that `keep` accepts. */
export function descendants(root, keep = () => true) {
  const table = processTable();
  const out = [];
  const walk = (pid) => {
    for (const p of table) {
      if (p.ppid !== pid) continue;
      if (keep(p)) out.push(p.pid);
      walk(p.pid);
    }
  };
  walk(root);
  return out;
}

/** The proportional set size of `pids` together, in MB. */
export function pssMb(pids) {
  let kb = 0;
  for (const pid of pids) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
      if (m) kb += Number(m[1]);
    } catch {
      // gone meanwhile
    }
  }
  return Math.round(kb / 1024);
}
