// Pictures for export checks: a solid PNG of a given size, and where a colour
// shows up in a page rendered by poppler as PPM.
import { crc32, deflateSync } from "node:zlib";

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "latin1");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

/** A PNG of `width` × `height` pixels, all of `rgb` ([r, g, b]). */
export function solidPng(width, height, rgb) {
  const head = Buffer.alloc(13);
  head.writeUInt32BE(width, 0);
  head.writeUInt32BE(height, 4);
  head[8] = 8; // bits per sample
  head[9] = 2; // truecolour
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set(rgb, 1 + x * 3);
  const rows = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", head),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/**
 * The bounding box {width, height} of the pixels within `tolerance` of `rgb`
 * in a binary PPM (P6, as `pdftoppm` writes it); null when there is none.
 */
export function colourBox(ppm, rgb, tolerance = 40) {
  const fields = [];
  let at = 0;
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(ppm[at]))) at++;
    if (ppm[at] === 0x23) {
      while (ppm[at] !== 0x0a) at++;
      continue;
    }
    let word = "";
    while (!/\s/.test(String.fromCharCode(ppm[at]))) word += String.fromCharCode(ppm[at++]);
    fields.push(word);
  }
  at++; // the single white space before the pixels
  const [magic, w, h] = [fields[0], Number(fields[1]), Number(fields[2])];
  if (magic !== "P6" || Number(fields[3]) !== 255) throw new Error(`not an 8-bit P6 picture: ${fields.join(" ")}`);
  let top = Infinity, bottom = -1, left = Infinity, right = -1;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const p = at + (y * w + x) * 3;
      if (Math.abs(ppm[p] - rgb[0]) + Math.abs(ppm[p + 1] - rgb[1]) + Math.abs(ppm[p + 2] - rgb[2]) > tolerance) continue;
      top = Math.min(top, y);
      bottom = Math.max(bottom, y);
      left = Math.min(left, x);
      right = Math.max(right, x);
    }
  }
  return bottom < 0 ? null : { width: right - left + 1, height: bottom - top + 1 };
}
