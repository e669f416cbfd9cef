// The link overlay: on request, a small box over the picture with what the picture channel reports about
// once a second: frames shown, the age of the picture, the link's rate and round trip, and the setting in use.
// formatStats() is pure, so it loads under node too.
import { t, language } from "./i18n.js";

const SETTINGS = ["auto", "low", "medium", "high"];
const CODECS = { jpeg: "JPEG", h264: "H.264" };

function number(value, digits, lang) {
  return value.toLocaleString(lang, { maximumFractionDigits: digits, minimumFractionDigits: digits });
}

function rate(kbps, lang) {
  if (!(kbps > 0)) return "–";
  if (kbps < 1000) return `${number(kbps, 0, lang)} kbit/s`;
  return `${number(kbps / 1000, kbps < 10000 ? 1 : 0, lang)} Mbit/s`;
}

function duration(ms) { return ms === null || ms === undefined || !(ms >= 0) ? "–" : `${Math.round(ms)} ms`; }

// The overlay's lines for one report of openFeed's onStats; `shown` says whether a picture is on the page.
export function formatStats(stats, lang = language()) {
  const lines = [];
  if (!stats || !(stats.fps > 0)) lines.push(t(stats?.shown ? "statsStill" : "statsWaiting"));
  else lines.push(t("statsFrames", { fps: Math.round(stats.fps), age: duration(stats.ageMs) }));
  lines.push(t("statsLink", { rate: rate(stats?.linkKbps, lang), rtt: duration(stats?.rttMs) }));
  const setting = [CODECS[stats?.codec] || "JPEG"];
  if (stats?.scale > 0) {
    setting.push(t("statsSize", { size: stats.scale.toLocaleString(lang, { style: "percent", maximumFractionDigits: 0 }) }));
  }
  if (stats?.codec !== "h264" && stats?.quality > 0) setting.push(t("statsQuality", { quality: stats.quality }));
  if (SETTINGS.includes(stats?.setting)) setting.push(t(stats.setting));
  lines.push(setting.join(" · "));
  return lines;
}

// Wires the toggle in the panel to the box over the picture; the choice is remembered on this phone.
// Returns what the feed's onStats should call.
export function startLinkStats({ toggle, box, stored, store }) {
  let shown = stored("vt.linkStats") === "1";
  let last = null;
  function render() {
    box.hidden = !shown;
    toggle.classList.toggle("on", shown);
    toggle.setAttribute("aria-pressed", String(shown));
    if (shown) box.replaceChildren(...formatStats(last).map((line) => {
      const div = document.createElement("div");
      div.textContent = line;
      return div;
    }));
  }
  toggle.addEventListener("click", () => {
    shown = !shown;
    store("vt.linkStats", shown ? "1" : "0");
    render();
  });
  render();
  return (stats) => {
    last = stats;
    if (shown) render();
  };
}
