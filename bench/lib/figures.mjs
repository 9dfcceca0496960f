// How the benchmarks summarise and print their figures.

/** The median of the finite values (the lower of the middle two); NaN when there is none. */
export const median = (xs) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : Number.NaN;
};

/** The p-th percentile of the finite values; NaN when there is none. */
export const pct = (xs, p) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)] : Number.NaN;
};

/** A duration for a table: milliseconds, seconds from one second on, "–" when unknown. */
export const ms = (v) => (!Number.isFinite(v) ? "–" : v >= 1000 ? `${(v / 1000).toFixed(2)} s` : `${Math.round(v)} ms`);
