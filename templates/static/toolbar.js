// The bar and its panel: modes, touch settings, quality, launch buttons, fullscreen, and the places that the
// page's tools and module modes fill.
import { state, on, emit, $, stored, store } from "./state.js";
import { t } from "./i18n.js";
import { releaseAll } from "./channel.js";
import { layout } from "./view.js";
import { showKeybar } from "./keys.js";
import { showToast, openSheet, closeSheet, paragraph } from "./ui.js";

// The page's own picture: "auto" follows the link, the others cap this page's picture at that preset (other
// viewers keep theirs). The page remembers this user's choice.
export const QUALITIES = { auto: { scale: 1.0 }, low: { scale: 0.5 }, medium: { scale: 0.8 }, high: { scale: 1.0 } };

// ---- modes ------------------------------------------------------------------------------------------------
const modules = new Map();  // id -> {enter, leave}
export function setMode(id) {
  if (id === state.mode) return;
  releaseAll();
  const old = modules.get(state.mode);
  if (old?.leave) { try { old.leave(); } catch (e) { console.warn(e); } }
  state.mode = id;
  for (const b of document.querySelectorAll("[data-mode]")) {
    b.classList.toggle("on", b.dataset.mode === id);
    b.setAttribute("aria-pressed", String(b.dataset.mode === id));
  }
  const now = modules.get(id);
  if (now?.enter) { try { now.enter(); } catch (e) { console.warn(e); } }
  // Stream-only: nothing that would send input is offered, and a badge says why.
  $("app").classList.toggle("view-only", id === "stream");
  $("badge").hidden = id !== "stream";
  if (id === "stream" && !$("keybar").hidden) { showKeybar(false); document.activeElement?.blur?.(); }
  layout();
  emit("mode", id);
}
function bindMode(button) { button.addEventListener("click", () => setMode(button.dataset.mode)); }

// ---- panel ------------------------------------------------------------------------------------------------
export function openPanel(open) {
  $("panel").classList.toggle("open", open);
  $("menu").setAttribute("aria-expanded", String(open));
  $("menu").classList.toggle("on", open);
}
on("dismiss", () => { openPanel(false); closeSheet(); });
on("sheet", () => openPanel(false));

// ---- quality ----------------------------------------------------------------------------------------------
function showQuality() {
  for (const b of document.querySelectorAll("[data-quality]")) {
    b.classList.toggle("on", b.dataset.quality === state.quality);
    b.setAttribute("aria-pressed", String(b.dataset.quality === state.quality));
  }
}
// Screen pixels per picture pixel: the picture is the screen scaled by what the feed says is in use.
export function screenSize() {
  const scale = state.feedScale > 0 ? state.feedScale : (QUALITIES[state.quality] || QUALITIES.medium).scale;
  return { w: state.picture.w / scale, h: state.picture.h / scale };
}

// ---- launch -----------------------------------------------------------------------------------------------
async function launch(b) {
  if (state.mode === "stream") return;
  b.disabled = true;
  try {
    const r = await fetch("/api/launch/" + b.dataset.launch, { method: "POST" });
    const answer = await r.json().catch(() => null);
    const app = answer?.app || b.textContent;
    if (!r.ok) showToast(r.status === 429 ? t("launchBusy") : t("launchRefused", { status: r.status }));
    else if (answer?.status === "launched") showToast(t("launched", { app }));
    else if (answer?.status === "ready") showToast(t("ready", { app }));
    else if (answer?.status === "missing") showToast(t("missing", { app }), 4000);
    else if (answer?.status === "error") showToast(t("launchError", { message: answer.message || "error" }), 4000);
    else showToast(t("launchUnknown"));
  } catch {
    showToast(t("noAnswer"));
  } finally {
    b.disabled = state.mode === "stream";
  }
}

// ---- tools and module modes ---------------------------------------------------------------------------------
let health = Promise.resolve({});
const places = new Map();
const filled = new Set();
const PLACE_LABELS = { translate: "translate", gamepad: "modeGamepad", sound: "sound" };
const HEALTH_KEYS = { translate: "ocr", gamepad: "gamepad", sound: "sound" };

function entryFor(button) {
  const entry = document.createElement("span");
  entry.className = "tool";
  const stateText = document.createElement("span");
  stateText.className = "tool-state";
  stateText.setAttribute("aria-live", "polite");
  entry.append(button, stateText);
  return entry;
}
function showUnavailable(entry, button, reason) {
  entry.classList.add("unavailable");
  button.disabled = true;
  entry.querySelector(".tool-state").textContent = reason ? t("unavailableWhy", { reason }) : t("unavailable");
}
export function addTool({ id, label, title, available = true, reason = "", onToggle }) {
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = label;
  button.setAttribute("aria-pressed", "false");
  if (title) button.title = title;
  const entry = entryFor(button);
  entry.dataset.tool = id;
  let active = false;
  const handle = {
    button,
    setActive(v) { active = !!v; button.classList.toggle("on", active); button.setAttribute("aria-pressed", String(active)); },
    setState(text) { entry.querySelector(".tool-state").textContent = text; },
  };
  button.addEventListener("click", async () => {
    const want = !active;
    // A tool may ask the user first: its onToggle then answers false (or a promise of false) to stay as it was.
    handle.setActive(want);
    try {
      const ok = await onToggle?.(want);
      if (ok === false) handle.setActive(!want);
    } catch (e) { console.warn(e); }
  });
  const place = places.get(id);
  if (place && !filled.has(id)) { place.replaceChildren(entry); filled.add(id); }
  else $("tools").appendChild(entry);
  Promise.resolve(available).then((ok) => {
    if (!ok) {
      if (active) { handle.setActive(false); try { onToggle?.(false); } catch (e) { console.warn(e); } }
      showUnavailable(entry, button, reason);
    }
  }, () => showUnavailable(entry, button, reason));
  return handle;
}
export function addMode({ id, label, enter, leave, unavailableText }) {
  modules.set(id, { enter, leave });
  const button = document.createElement("button");
  button.type = "button";
  button.dataset.mode = id;
  button.textContent = label;
  button.setAttribute("aria-pressed", "false");
  bindMode(button);
  const place = places.get(id);
  if (place && !filled.has(id)) {
    const entry = entryFor(button);
    place.replaceChildren(entry);
    filled.add(id);
    health.then((h) => {
      if (h[HEALTH_KEYS[id]] === false) {
        if (state.mode === id) setMode("desktop");
        showUnavailable(entry, button, t("pcReportsNone"));
        if (unavailableText) entry.querySelector(".tool-state").textContent = unavailableText;
      }
    });
  } else {
    $("modes").appendChild(button);
  }
}
// Once every module has loaded, a place nobody filled says why its tool is not there.
export function markUnfilled() {
  for (const [id, place] of places) {
    if (filled.has(id)) continue;
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = t(PLACE_LABELS[id] || id);
    const entry = entryFor(button);
    place.replaceChildren(entry);
    health.then((h) => showUnavailable(entry, button,
      h[HEALTH_KEYS[id]] === false ? t("pcReportsNone") : t("notInstalledHere")));
  }
}

// ---- gesture help -------------------------------------------------------------------------------------------
export function showHelp() {
  openSheet({ title: t("helpTitle"), body: ["help1", "help2", "help3", "help4"].map((k) => paragraph(t(k))),
              buttons: [{ label: t("helpOk"), primary: true }], onClose: () => store("vt.helpSeen", "1") });
}

// Keeps the phone's screen on while the picture streams, where the browser offers it.
let wakeLock = null;
async function keepAwake() {
  if (!("wakeLock" in navigator) || wakeLock || document.visibilityState !== "visible") return;
  try {
    wakeLock = await navigator.wakeLock.request("screen");
    wakeLock.addEventListener("release", () => { wakeLock = null; });
  } catch { wakeLock = null; }
}

export function startToolbar(healthPromise) {
  health = healthPromise;
  for (const p of document.querySelectorAll("[data-place]")) places.set(p.dataset.place, p);
  document.querySelectorAll("[data-mode]").forEach(bindMode);
  $("menu").addEventListener("click", () => openPanel(!$("panel").classList.contains("open")));
  $("panel").addEventListener("click", (e) => {
    if (e.target instanceof HTMLButtonElement && e.target.dataset.mode !== undefined) openPanel(false);
  });

  state.quality = QUALITIES[stored("vt.quality")] ? stored("vt.quality") : "auto";
  document.querySelectorAll("[data-quality]").forEach((b) => b.addEventListener("click", () => {
    state.quality = b.dataset.quality;
    store("vt.quality", state.quality);
    showQuality();
    // A setting of this page's picture, not input: it applies in stream-only mode too.
    emit("quality", state.quality);
  }));
  showQuality();
  document.querySelectorAll("[data-launch]").forEach((b) => b.addEventListener("click", () => launch(b)));
  $("help-button").addEventListener("click", () => { openPanel(false); showHelp(); });

  const fullscreen = $("fullscreen");
  if (!document.fullscreenEnabled) fullscreen.hidden = true;
  fullscreen.addEventListener("click", async () => {
    try {
      if (document.fullscreenElement) { await document.exitFullscreen(); return; }
      await document.documentElement.requestFullscreen({ navigationUI: "hide" });
      await screen.orientation?.lock?.("landscape").catch(() => {});
    } catch {
      showToast(t("noFullscreen"));
    }
  });
  document.addEventListener("fullscreenchange", () => {
    fullscreen.classList.toggle("on", !!document.fullscreenElement);
    fullscreen.setAttribute("aria-pressed", String(!!document.fullscreenElement));
    layout();
  });
  document.addEventListener("visibilitychange", () => { if (document.visibilityState === "visible") keepAwake(); });
  keepAwake();
  if (state.layout !== "desktop" && stored("vt.helpSeen") !== "1") showHelp();
}
