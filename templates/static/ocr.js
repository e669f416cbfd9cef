// The Translate tool: the user drags a rectangle over the picture, the page sends "UpdateOCR" with that
// region as fractions of the PC screen, and shows each "OCRResult" (the recognised text and its Turkish
// translation) in a panel beside the region. The server sends a result only when the text changes, so the
// panel keeps the last one until a new one comes.
//
// The texts come from the PC's screen and from the translation service: they are shown as text, never as HTML.
//
// The marked text leaves the PC for an online service: the tool says so once, before its first use, and the
// page turns recognition off on the PC whenever it is hidden or closed (another viewer may stay connected).
import { VT } from "./vt.js";

const t = VT.t;
const ID = "ocr";
const CONSENT_KEY = "vt.translateConsent";

const style = document.createElement("style");
style.textContent = `
  .ocr-layer { position: absolute; inset: 0; pointer-events: auto; cursor: crosshair; touch-action: none; }
  .ocr-layer[hidden] { display: none; }
  .ocr-region { position: absolute; border: 2px solid var(--accent, #00d4aa); border-radius: 3px;
    box-shadow: 0 0 0 9999px rgba(0, 0, 0, .18); pointer-events: none; }
  .ocr-region.drawing { border-style: dashed; box-shadow: none; }
  .ocr-panel { position: absolute; pointer-events: auto; max-width: min(26em, 80%); max-height: 60%;
    overflow: auto; background: rgba(15, 20, 25, .96); color: var(--fg, #e4e8ec);
    border: 1px solid var(--line, #1e2530); border-radius: 10px; padding: 8px 10px; font-size: 15px;
    line-height: 1.35; box-shadow: 0 4px 18px rgba(0, 0, 0, .5); cursor: auto; }
  .ocr-panel .ocr-translated { font-size: 17px; font-weight: 600; white-space: pre-wrap; overflow-wrap: anywhere; }
  .ocr-panel .ocr-original { margin-top: 6px; font-size: 13px; color: var(--dim, #8892a0);
    white-space: pre-wrap; overflow-wrap: anywhere; }
  .ocr-panel .ocr-actions { display: flex; gap: 6px; margin-top: 8px; }
  .ocr-hint { position: absolute; left: 50%; top: 10px; transform: translateX(-50%); pointer-events: none;
    background: rgba(0, 0, 0, .75); border-radius: 8px; padding: 6px 10px; font-size: 14px; }
`;
document.head.appendChild(style);

const layer = document.createElement("div");
layer.className = "ocr-layer";
layer.hidden = true;
const hint = document.createElement("div");
hint.className = "ocr-hint";
hint.textContent = t("translateDrag");
const box = document.createElement("div");
box.className = "ocr-region";
box.hidden = true;
const panel = document.createElement("div");
panel.className = "ocr-panel";
panel.hidden = true;
panel.setAttribute("role", "status");
panel.setAttribute("aria-live", "polite");
const translated = document.createElement("div");
translated.className = "ocr-translated";
translated.lang = "tr";
const original = document.createElement("div");
original.className = "ocr-original";
const actions = document.createElement("div");
actions.className = "ocr-actions";
const offButton = document.createElement("button");
offButton.type = "button";
offButton.textContent = t("translateStop");
actions.append(offButton);
panel.append(translated, original, actions);
layer.append(hint);
VT.overlay.append(layer, box, panel);
// The panel's own touches are for scrolling and its button, not for marking a new region.
for (const type of ["pointerdown", "pointermove", "pointerup"]) panel.addEventListener(type, (e) => e.stopPropagation());

let active = false;
let region = null;       // {x, y, w, h}: fractions of the PC screen
let result = null;       // last {original, translated}
let drag = null;         // {x0, y0, x1, y1} in client coordinates while marking

const tool = VT.addTool({
  id: "translate",
  label: t("translate"),
  title: t("translateTitle"),
  available: VT.health.then((h) => h.ocr === true),
  reason: t("translateNoOcr"),
  onToggle: (on) => (on ? consented().then((ok) => { if (ok) start(); return ok; }) : stop()),
});

// Asks once, before the first use; the answer is kept in the browser.
function consented() {
  let stored = null;
  try { stored = localStorage.getItem(CONSENT_KEY); } catch { stored = null; }
  if (stored === "1") return Promise.resolve(true);
  return new Promise((resolve) => {
    let answered = false;
    const answer = (ok) => {
      if (answered) return;
      answered = true;
      if (ok) { try { localStorage.setItem(CONSENT_KEY, "1"); } catch { /* asked again next time */ } }
      resolve(ok);
    };
    const p = document.createElement("p");
    p.textContent = t("consentText");
    VT.openSheet({ title: t("consentTitle"), body: [p],
                   buttons: [{ label: t("consentOk"), primary: true, run: () => answer(true) },
                             { label: t("cancel"), run: () => answer(false) }],
                   onClose: () => answer(false) });
  });
}

let sentOn = false;  // recognition is on on the PC because of this page
function send(enabled) {
  const message = { type: "UpdateOCR", data: { enabled } };
  if (enabled && region) message.data.rect = { ...region };
  const sent = VT.send(message);
  if (sent) sentOn = enabled;
  if (!sent && enabled) tool.setState(t("notConnected"));
  return sent;
}

function start() {
  active = true;
  VT.captureInput(ID);
  layer.hidden = false;
  hint.hidden = region !== null;
  tool.setState(region ? t("translateOn") : t("translateMark"));
  if (region) { send(true); place(); }
}

function stop() {
  if (!active) return;
  active = false;
  tool.setActive(false);
  send(false);
  VT.releaseInput(ID);
  layer.hidden = true;
  box.hidden = true;
  panel.hidden = true;
  tool.setState("");
}
offButton.addEventListener("click", stop);

const overlayPoint = (clientX, clientY) => {
  const o = VT.overlay.getBoundingClientRect();
  return { x: clientX - o.left, y: clientY - o.top };
};
const clamp01 = (v) => Math.min(1, Math.max(0, v));

function showBox(left, top, width, height, drawing) {
  box.hidden = false;
  box.classList.toggle("drawing", drawing);
  Object.assign(box.style, { left: left + "px", top: top + "px", width: width + "px", height: height + "px" });
}

layer.addEventListener("pointerdown", (e) => {
  if (!active || (e.pointerType === "mouse" && e.button !== 0)) return;
  e.preventDefault();
  layer.setPointerCapture?.(e.pointerId);
  drag = { id: e.pointerId, x0: e.clientX, y0: e.clientY, x1: e.clientX, y1: e.clientY };
});
layer.addEventListener("pointermove", (e) => {
  if (!drag || e.pointerId !== drag.id) return;
  e.preventDefault();
  drag.x1 = e.clientX;
  drag.y1 = e.clientY;
  const a = overlayPoint(Math.min(drag.x0, drag.x1), Math.min(drag.y0, drag.y1));
  showBox(a.x, a.y, Math.abs(drag.x1 - drag.x0), Math.abs(drag.y1 - drag.y0), true);
});
const finish = (e) => {
  if (!drag || e.pointerId !== drag.id) return;
  const d = drag;
  drag = null;
  if (e.type === "pointercancel" || Math.abs(d.x1 - d.x0) < 8 || Math.abs(d.y1 - d.y0) < 8) {
    // A tap or a cancelled touch marks nothing; the old region stays.
    if (region) place(); else box.hidden = true;
    return;
  }
  // Fractions of the PC screen as shown (the core accounts for letterboxing, zoom and pan).
  const p = VT.toScreenFraction(Math.min(d.x0, d.x1), Math.min(d.y0, d.y1));
  const q = VT.toScreenFraction(Math.max(d.x0, d.x1), Math.max(d.y0, d.y1));
  const x = clamp01(p.x), y = clamp01(p.y);
  region = { x, y, w: clamp01(q.x) - x, h: clamp01(q.y) - y };
  if (region.w <= 0 || region.h <= 0) { region = null; box.hidden = true; return; }
  hint.hidden = true;
  result = null;
  showResult();
  if (send(true)) tool.setState(t("translateOn"));
  place();
};
layer.addEventListener("pointerup", finish);
layer.addEventListener("pointercancel", finish);

function showResult() {
  if (result) {
    translated.textContent = result.translated;
    original.textContent = result.original;
    original.hidden = false;
  } else {
    // The server sends a text once, when it changes; a region that still shows the last one sent stays quiet.
    translated.textContent = t("translateWaiting");
    original.textContent = "";
    original.hidden = true;
  }
}

// Draws the region where the PC screen shows it now and puts the panel on the side with the most room,
// so that it never covers the region; where no side has room, below it over the rest of the picture.
function place() {
  if (!active || !region) return;
  const a = VT.fromScreenFraction(region.x, region.y);
  const b = VT.fromScreenFraction(region.x + region.w, region.y + region.h);
  const tl = overlayPoint(a.x, a.y), br = overlayPoint(b.x, b.y);
  showBox(tl.x, tl.y, br.x - tl.x, br.y - tl.y, false);
  panel.hidden = false;
  const o = VT.overlay.getBoundingClientRect();
  const pw = panel.offsetWidth, ph = panel.offsetHeight, gap = 8;
  const room = { right: o.width - br.x, left: tl.x, below: o.height - br.y, above: tl.y };
  let left, top;
  if (room.right >= pw + gap || room.left >= pw + gap) {
    left = room.right >= room.left ? br.x + gap : tl.x - gap - pw;
    top = Math.min(Math.max(0, tl.y), Math.max(0, o.height - ph));
  } else {
    top = room.below >= ph + gap || room.below >= room.above ? br.y + gap : tl.y - gap - ph;
    left = Math.min(Math.max(0, tl.x), Math.max(0, o.width - pw));
  }
  panel.style.left = Math.max(0, left) + "px";
  panel.style.top = Math.max(0, Math.min(top, o.height - Math.min(ph, o.height))) + "px";
}

VT.on("message:OCRResult", (m) => {
  if (!active) return;
  result = { original: String(m.original ?? ""), translated: String(m.translated ?? "") };
  showResult();
  place();
});
// The settings live on the PC, but a restarted server has forgotten them: say them again on reconnect.
VT.on("open", () => { if (active && region && document.visibilityState !== "hidden") { send(true); tool.setState(t("translateOn")); } });
VT.on("close", () => { if (active) tool.setState(t("translateReconnecting")); });
// Hidden or closed, nobody reads the results here: the PC stops reading the region and sending it out.
VT.on("hidden", () => { if (sentOn) send(false); });
VT.on("visible", () => { if (active && region) send(true); });
VT.on("mode", (id) => { if (id === "stream" && active) stop(); });
addEventListener("resize", () => requestAnimationFrame(place));
new ResizeObserver(() => place()).observe(VT.picture);
showResult();
