// The link overlay's lines, in both languages.
import { test } from "node:test";
import assert from "node:assert/strict";
import { formatStats } from "../../templates/static/linkstats.js";
import { setLanguage } from "../../templates/static/i18n.js";

test("the overlay says the frame rate, the picture's age, the link and the setting in use", () => {
  const table = [
    ["en", { fps: 41, ageMs: 95.4, linkKbps: 4630, rttMs: 12, codec: "h264", scale: 0.8, quality: 60, setting: "auto" },
     ["41 fps · picture 95 ms old", "link 4.6 Mbit/s · round trip 12 ms", "H.264 · 80% size · Auto"]],
    ["en", { fps: 60, ageMs: 21, linkKbps: 54200, rttMs: 1, codec: "jpeg", scale: 1, quality: 85, setting: "high" },
     ["60 fps · picture 21 ms old", "link 54 Mbit/s · round trip 1 ms", "JPEG · 100% size · quality 85 · High"]],
    ["en", { fps: 3, ageMs: null, linkKbps: 640, rttMs: 250, codec: "jpeg", scale: 0.5, quality: 40, setting: "low" },
     ["3 fps · picture – old", "link 640 kbit/s · round trip 250 ms", "JPEG · 50% size · quality 40 · Low"]],
    // Before the first report of the link: nothing made up.
    ["en", { fps: 0, ageMs: null, linkKbps: 0, rttMs: 0, codec: "jpeg", scale: 0, quality: 0, setting: "auto" },
     ["waiting for the picture", "link – · round trip 0 ms", "JPEG · Auto"]],
    // A still screen sends nothing but the heartbeat: the picture stays and the box says why nothing comes.
    ["en", { fps: 0, ageMs: null, linkKbps: 1200, rttMs: 3, codec: "jpeg", scale: 0.8, quality: 60, setting: "auto", shown: true },
     ["0 fps · the screen is still", "link 1.2 Mbit/s · round trip 3 ms", "JPEG · 80% size · quality 60 · Auto"]],
    ["en", null, ["waiting for the picture", "link – · round trip –", "JPEG"]],
    ["tr", { fps: 41, ageMs: 95, linkKbps: 4630, rttMs: 12, codec: "jpeg", scale: 0.8, quality: 60, setting: "medium" },
     ["41 fps · görüntü 95 ms önce", "bağlantı 4,6 Mbit/s · gidiş-dönüş 12 ms", "JPEG · %80 boyut · kalite 60 · Orta"]],
  ];
  for (const [lang, stats, want] of table) {
    setLanguage(lang);
    assert.deepEqual(formatStats(stats, lang), want, JSON.stringify(stats));
  }
  setLanguage("en");
});
