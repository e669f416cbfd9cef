// Typing: hardware keys, the phone keyboard's field and the key bar with its sticky modifiers.
import { state, on, $ } from "./state.js";
import { t } from "./i18n.js";
import { input, connected, flashPaused, heldKeys } from "./channel.js";
import { keyName, MODIFIERS, tapModifier as nextModifier, fieldChange, typedKeys } from "./keymap.js";
import { layout } from "./view.js";

const mods = { ctrl: "off", alt: "off", shift: "off", win: "off" };
const modTaps = {};
const modButtons = {};

function showModifier(m) {
  const b = modButtons[m];
  if (!b) return;
  b.classList.toggle("on", mods[m] === "once");
  b.classList.toggle("held", mods[m] === "held");
  b.setAttribute("aria-pressed", String(mods[m] !== "off"));
  b.title = t(mods[m] === "held" ? "modHeld" : mods[m] === "once" ? "modOnce" : "modOff");
}
function tapModifier(m) {
  const now = performance.now();
  const quick = now - (modTaps[m] || 0) < 400;
  modTaps[m] = now;
  const next = nextModifier(mods[m], quick);
  if (next.send === "down" && !input("KeyDown", { key: m })) next.state = "off";
  if (next.send === "up") input("KeyUp", { key: m });
  mods[m] = next.state;
  showModifier(m);
}
function resetModifiers() {
  for (const m of MODIFIERS) { mods[m] = "off"; showModifier(m); }
}
on("release", resetModifiers);
const activeModifiers = (withShift) => MODIFIERS.filter((m) => mods[m] !== "off" && (withShift || m !== "shift"));
function useOnce() {
  for (const m of MODIFIERS) if (mods[m] === "once") { mods[m] = "off"; showModifier(m); }
}

// One key with modifiers pressed around it.
function press(key, around) {
  for (const m of around) input("KeyDown", { key: m });
  input("KeyDown", { key });
  input("KeyUp", { key });
  for (const m of [...around].reverse()) input("KeyUp", { key: m });
}
// One key with the sticky modifiers around it; the "once" ones are used up by it.
function pressKey(key) {
  press(key, MODIFIERS.filter((m) => mods[m] === "once"));
  useOnce();
}

// ---- typing from a phone keyboard --------------------------------------------------------------------------
// Phone keyboards compose a word and may replace it (suggestions, autocorrect). The field is the truth of
// what the user sees; `sent` is what the PC has been given from it. Nothing goes out while a word is being
// composed; once it is committed, the difference goes: backspaces for what was replaced, then the new text.
let sent = "", composing = false;
function clearField() { $("kbd").value = ""; sent = ""; }
function commitField() {
  if (composing) return;
  const kbd = $("kbd");
  const change = fieldChange(sent, kbd.value);
  if (!change.backspaces && !change.added) return;
  if (state.mode !== "desktop" || !connected()) {
    if (state.mode === "desktop") flashPaused();
    kbd.value = sent;  // not sent: the field shows what the PC has
    return;
  }
  for (let i = 0; i < change.backspaces; ++i) pressKey("backspace");
  const typed = typedKeys(change.added, mods);
  for (const { key, with: around } of typed.keys) press(key, around);
  if (typed.keys.length) useOnce();
  if (typed.shortcut) {
    // Ctrl+C and the like: shortcuts, not text; the field keeps only what is text on the PC.
    kbd.value = change.kept;
  }
  sent = kbd.value;
  // A long line is started afresh between words, never in the middle of one.
  if (sent.length > 80 && /\s$/.test(sent)) clearField();
}

// The name each physical key went down with: its release sends the same name even when Shift changed what
// the key would type in between.
const downByCode = new Map();
function keyDown(e) {
  if (state.mode !== "desktop" || e.isComposing || e.keyCode === 229) return;
  const key = keyName(e.key);
  if (!key) return;
  if (e.code) downByCode.set(e.code, key);
  const kbd = $("kbd");
  if (e.target === kbd) {
    const chord = e.ctrlKey || e.altKey || e.metaKey;
    if (key === "enter") { e.preventDefault(); commitField(); pressKey("enter"); clearField(); return; }
    if (key === "backspace" && kbd.value !== "") return;  // the field's change sends it
    // Plain text is left to the field, which sends it once whichever way it came.
    if (!chord && (key.length === 1 || key === "space") && !MODIFIERS.includes(key)) return;
    e.preventDefault();
    if (MODIFIERS.includes(key)) { if (!e.repeat) input("KeyDown", { key }); return; }
    pressKey(key);
    return;
  }
  if (e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement) return;
  if (e.target instanceof HTMLButtonElement && (key === "enter" || key === "space")) return;
  e.preventDefault();
  if (!MODIFIERS.includes(key) && activeModifiers(true).length > 0) { pressKey(key); return; }
  input("KeyDown", { key });
}
function keyUp(e) {
  if (state.mode !== "desktop" || e.isComposing || e.keyCode === 229) return;
  const key = (e.code && downByCode.get(e.code)) || keyName(e.key);
  if (e.code) downByCode.delete(e.code);
  if (!key || !heldKeys.has(key)) return;
  if (MODIFIERS.includes(key) && mods[key] === "held") return;
  e.preventDefault();
  input("KeyUp", { key });
}

// ---- key bar ----------------------------------------------------------------------------------------------
// Enter and Backspace sit beside the field, so they stay in reach however narrow the bar gets.
const KEYBAR = [["Esc", "esc"], ["Tab", "tab"], ["Ctrl", "ctrl"], ["Alt", "alt"], ["Shift", "shift"],
  ["Win", "win"], ["←", "left"], ["↑", "up"], ["↓", "down"], ["→", "right"], ["Home", "home"], ["End", "end"],
  ["PgUp", "pageup"], ["PgDn", "pagedown"], ["Del", "delete"], ["Ins", "insert"], ["PrtSc", "printscreen"],
  ["Menu", "menu"]];
const ARROWS = { left: "←", up: "↑", down: "↓", right: "→" };
const ARROW_NAMES = { en: { left: "Left", up: "Up", down: "Down", right: "Right" },
                      tr: { left: "Sol", up: "Yukarı", down: "Aşağı", right: "Sağ" } };

function keyButton(label, key, lang) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = label;
  b.dataset.key = key;
  if (ARROWS[key]) b.setAttribute("aria-label", ARROW_NAMES[lang]?.[key] ?? ARROW_NAMES.en[key]);
  // The key bar must not take the focus from the typing field, or the phone keyboard closes.
  b.addEventListener("mousedown", (e) => e.preventDefault());
  b.addEventListener("click", () => {
    if (key === "fn") { $("keyrows").classList.toggle("fkeys-shown"); b.classList.toggle("on"); b.setAttribute("aria-pressed", String(b.classList.contains("on"))); return; }
    if (MODIFIERS.includes(key)) { tapModifier(key); return; }
    if (state.mode !== "desktop") return;
    commitField();
    pressKey(key);
    if (key === "enter") clearField();
  });
  if (MODIFIERS.includes(key)) modButtons[key] = b;
  return b;
}

export function showKeybar(show) {
  $("keybar").hidden = !show;
  $("keybar-toggle").classList.toggle("on", show);
  $("keybar-toggle").setAttribute("aria-pressed", String(show));
  layout();
}

export function startKeys(lang) {
  const kbd = $("kbd");
  const line = $("preview-line");
  line.append(keyButton("Bksp", "backspace", lang), keyButton("Enter", "enter", lang));
  const rows = $("keyrows");
  const fn = keyButton(t("fnKeys"), "fn", lang);
  fn.setAttribute("aria-pressed", "false");
  rows.append(fn);
  for (const [label, key] of KEYBAR) rows.append(keyButton(label, key, lang));
  const fkeys = document.createElement("div");
  fkeys.className = "fkeys";
  for (let i = 1; i <= 12; i++) fkeys.append(keyButton("F" + i, "f" + i, lang));
  rows.append(fkeys);
  resetModifiers();

  document.addEventListener("keydown", keyDown);
  document.addEventListener("keyup", keyUp);
  kbd.addEventListener("compositionstart", () => { composing = true; });
  kbd.addEventListener("compositionupdate", () => { composing = true; });
  kbd.addEventListener("compositionend", () => { composing = false; commitField(); });
  kbd.addEventListener("beforeinput", (e) => {
    // Backspace on an empty field changes nothing in it, so there would be no input event to send it by.
    if (e.inputType === "deleteContentBackward" && kbd.value === "" && state.mode === "desktop") {
      e.preventDefault();
      pressKey("backspace");
    }
  });
  kbd.addEventListener("input", (e) => { if (!e.isComposing && !composing) commitField(); });
  kbd.addEventListener("blur", () => { composing = false; commitField(); });
  $("keys").addEventListener("click", () => { showKeybar(true); kbd.focus(); });
  $("keybar-toggle").addEventListener("click", () => showKeybar($("keybar").hidden));
}

export { pressKey, press };
