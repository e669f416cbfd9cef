// Which engines the picture channel asks for JPEG pictures on, and which decode them into a canvas, from
// their user agents.
import { test } from "node:test";
import assert from "node:assert/strict";
import { prefersJpeg, decodesToCanvas, missedFrame } from "../../templates/static/feed.js";

const engines = [
  ["Chromium on Linux", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36", false],
  ["Chrome on Android", "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36", false],
  ["Firefox on Linux", "Mozilla/5.0 (X11; Linux x86_64; rv:153.0) Gecko/20100101 Firefox/153.0", true],
  ["Firefox on Android", "Mozilla/5.0 (Android 14; Mobile; rv:128.0) Gecko/128.0 Firefox/128.0", true],
  ["Safari on an iPhone", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1", true],
  ["Firefox on an iPhone", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) FxiOS/120.0 Mobile/15E148 Safari/605.1.15", true],
  ["WebKitGTK", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15", true],
];

for (const [engine, userAgent, jpeg] of engines) {
  test(`${engine} ${jpeg ? "asks for JPEG pictures" : "takes what the link suits"}`, () => {
    assert.equal(prefersJpeg(userAgent), jpeg);
  });
  test(`${engine} ${jpeg ? "shows JPEG pictures in an <img>" : "decodes JPEG pictures into a canvas"}`, () => {
    assert.equal(decodesToCanvas(userAgent, true), !jpeg);
    assert.equal(decodesToCanvas(userAgent, false), false);
  });
}

// An H.264 frame the player has not shown: the newest frame (its start in s, when it came in ms), the last
// frame shown and where the playhead has stood since when; `now` is 1000 ms. Only a frame after the one
// shown, with it and the playhead standing for 150 ms, is sought.
const frames = [
  ["a frame ahead of a playhead that stood still since it came", { time: 0.117, arrived: 800 }, 0.017, { time: 0.102, since: 500 }, true],
  ["the same, just 150 ms after it came", { time: 0.117, arrived: 850 }, 0.017, { time: 0.102, since: 850 }, true],
  ["a frame the playhead went into without showing it", { time: 0.117, arrived: 600 }, 0.017, { time: 0.133, since: 700 }, true],
  ["a frame that came 100 ms ago", { time: 0.117, arrived: 900 }, 0.017, { time: 0.102, since: 500 }, false],
  ["a frame ahead of a playhead that moved 100 ms ago", { time: 0.117, arrived: 800 }, 0.017, { time: 0.110, since: 900 }, false],
  ["a frame shown (a still screen between changes)", { time: 0.117, arrived: 200 }, 0.117, { time: 0.201, since: 400 }, false],
  ["a frame sought twice already", { time: 0.117, arrived: 800, seeks: 2 }, 0.017, { time: 0.118, since: 800 }, true],
  ["a frame sought three times already", { time: 0.117, arrived: 800, seeks: 3 }, 0.017, { time: 0.118, since: 800 }, false],
  ["no frame yet", null, 0, { time: 0, since: 0 }, false],
];

for (const [name, newest, shownTime, still, sought] of frames) {
  test(`${name} is ${sought ? "" : "not "}sought`, () => {
    assert.equal(missedFrame(1000, newest && { seeks: 0, ...newest }, shownTime, still), sought);
  });
}
