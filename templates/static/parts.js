// Splits a multipart JPEG stream into its pictures. A part's end is found from the JPEG itself (its end
// marker after the scan), so a picture shows as soon as its last byte arrives, not when the next part
// starts. Pure, so it loads under node too.

export class PartReader {
  constructor() { this.buf = new Uint8Array(0); }
  // Takes the next bytes of the stream; returns the pictures completed by them, oldest first.
  push(chunk) {
    const joined = new Uint8Array(this.buf.length + chunk.length);
    joined.set(this.buf);
    joined.set(chunk, this.buf.length);
    this.buf = joined;
    const out = [];
    for (;;) {
      const start = findStart(this.buf);
      if (start < 0) { this.buf = this.buf.slice(Math.max(0, this.buf.length - 2)); break; }
      const end = jpegEnd(this.buf, start);
      if (end < 0) { this.buf = this.buf.slice(start); break; }
      out.push(this.buf.slice(start, end));
      this.buf = this.buf.slice(end);
    }
    return out;
  }
}

function findStart(b) {
  for (let i = 0; i + 2 < b.length; ++i) if (b[i] === 0xff && b[i + 1] === 0xd8 && b[i + 2] === 0xff) return i;
  return -1;
}
// The index after the end marker of the JPEG at `start`, or -1 while incomplete.
function jpegEnd(b, start) {
  let i = start + 2;
  for (;;) {  // marker segments up to the start of scan
    if (i + 4 > b.length) return -1;
    if (b[i] !== 0xff) return start + 2;  // broken: skip the start marker and look again
    const marker = b[i + 1];
    if (marker === 0xd9) return i + 2;
    const length = (b[i + 2] << 8) | b[i + 3];
    i += 2 + length;
    if (marker === 0xda) break;
  }
  for (; i + 1 < b.length; ++i) {  // entropy-coded data: FF 00 and restart markers belong to it
    if (b[i] !== 0xff) continue;
    const next = b[i + 1];
    if (next === 0xd9) return i + 2;
  }
  return -1;
}
