// The reader of the multipart picture stream.
import { test } from "node:test";
import assert from "node:assert/strict";
import { PartReader } from "../../templates/static/parts.js";

// A minimal JPEG's shape: SOI, an APP0 segment, SOS with its header, entropy data (with FF 00 stuffing and a
// restart marker in it), EOI.
function jpeg(fill) {
  return Uint8Array.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x04, 0x4a, 0x46, 0xff, 0xda, 0x00, 0x03, 0x01,
                          fill, 0xff, 0x00, fill, 0xff, 0xd0, fill, 0xff, 0xd9]);
}
const header = (n) => new TextEncoder().encode(`--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ${n}\r\n\r\n`);
function stream(...parts) {
  const chunks = parts.flatMap((p) => [header(p.length), p, new TextEncoder().encode("\r\n")]);
  const all = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) { all.set(c, at); at += c.length; }
  return all;
}

test("each picture comes out whole as soon as its last byte is in, however the bytes are cut", () => {
  const a = jpeg(0x11), b = jpeg(0x22);
  const bytes = stream(a, b);
  for (const size of [1, 3, 7, 64, bytes.length]) {
    const reader = new PartReader();
    const out = [];
    for (let i = 0; i < bytes.length; i += size) out.push(...reader.push(bytes.subarray(i, i + size)));
    assert.deepEqual(out, [a, b], `chunks of ${size}`);
  }
});

test("a picture is given out before the next part starts", () => {
  const reader = new PartReader();
  const a = jpeg(0x33);
  assert.deepEqual(reader.push(stream(a)), [a]);
});
