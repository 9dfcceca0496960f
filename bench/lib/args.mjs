// The benchmarks' command lines: `--name value` options and bare `--name`
// flags, each taken out of the list as it is read, so what is left over are
// the plain arguments (document sizes).

/** Reads options and flags out of `argv` (changed in place). */
export function commandLine(argv) {
  return {
    option(name, fallback) {
      const i = argv.indexOf(name);
      return i < 0 ? fallback : argv.splice(i, 2)[1];
    },
    flag(name) {
      const i = argv.indexOf(name);
      if (i >= 0) argv.splice(i, 1);
      return i >= 0;
    },
  };
}
