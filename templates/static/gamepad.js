// Gamepad mode: an Xbox 360 pad on the phone's screen (two sticks, A/B/X/Y, LB/RB, analog LT/RT, Back/Start
// and a D-pad), or a pad paired with the phone, driving the PC's virtual pad with "GamepadState" messages.
//
// Every message carries the complete state, because the server replaces the whole pad state with each one
// and keeps the last one for as long as no other comes: leaving the mode, hiding the page or losing the
// connection therefore puts the pad back to neutral first, or the game would keep a stick held.
import { VT } from "./vt.js";

const t = VT.t;

const ID = "gamepad";
const STICK_DEAD_ZONE = 0.12;  // of the stick's throw, for a thumb on glass
const PAD_DEAD_ZONE = 0.08;    // for a paired pad's own stick drift
const BUTTONS = ["btn_a", "btn_b", "btn_x", "btn_y", "btn_lb", "btn_rb", "btn_back", "btn_start",
                 "dpad_u", "dpad_d", "dpad_l", "dpad_r"];

function neutral() {
  const s = { lx: 0, ly: 0, rx: 0, ry: 0, trigger_l: 0, trigger_r: 0 };
  for (const b of BUTTONS) s[b] = false;
  return s;
}

// Values on the wire: three decimals are far finer than a thumb, and keep noise from making new messages.
const round3 = (v) => Math.round(v * 1000) / 1000 || 0;
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// A stick position (dx, dy in -1..1 of its throw, y down) with a radial dead zone, rescaled so that the
// edge of the dead zone is 0 and the rim is 1.
function deadZone(dx, dy, zone) {
  const m = Math.hypot(dx, dy);
  if (m <= zone) return [0, 0];
  const k = Math.min(1, (m - zone) / (1 - zone)) / m;
  return [round3(dx * k), round3(dy * k)];
}

// ---- what goes to the PC ----------------------------------------------------------------------------
const touch = neutral();   // the on-screen pad
const paired = neutral();  // the phone's own pad, when it has one
let source = "touch";      // whichever was used last drives the PC
let lastSent = null;       // JSON of the last state that went out
let frame = 0;
let active = false;

const current = () => (source === "paired" ? paired : touch);

function sendNow(state) {
  const text = JSON.stringify(state);
  if (text === lastSent) return;
  if (VT.send({ type: "GamepadState", data: state })) lastSent = text;
}
// At most once per animation frame while controls move.
function changed() {
  if (!active || frame) return;
  frame = requestAnimationFrame(() => { frame = 0; if (active) sendNow(current()); });
}
// A release goes out at once, so that it is never lost to a frame that does not come.
function released() {
  if (!active) return;
  cancelAnimationFrame(frame);
  frame = 0;
  sendNow(current());
}
function sendNeutral() {
  lastSent = null;
  if (VT.send({ type: "GamepadState", data: neutral() })) lastSent = JSON.stringify(neutral());
}

function useSource(which) {
  if (source === which) return;
  source = which;
  showSource();
}

// ---- the on-screen pad --------------------------------------------------------------------------------
let root = null, sourceLabel = null;
const resets = [];  // puts every control back at rest, without sending

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text) e.textContent = text;
  return e;
}

// Pointer handling shared by every control: each control owns the fingers that started on it.
function track(node, { down, move, up }) {
  const fingers = new Set();
  node.addEventListener("pointerdown", (e) => {
    e.preventDefault();
    e.stopPropagation();
    node.setPointerCapture?.(e.pointerId);
    fingers.add(e.pointerId);
    useSource("touch");
    down(e);
  });
  node.addEventListener("pointermove", (e) => {
    if (!fingers.has(e.pointerId)) return;
    e.preventDefault();
    move?.(e);
  });
  const end = (e) => {
    if (!fingers.delete(e.pointerId)) return;
    up(e, fingers.size);
  };
  node.addEventListener("pointerup", end);
  node.addEventListener("pointercancel", end);
  node.addEventListener("lostpointercapture", end);
  resets.push(() => fingers.clear());
}

function vibrate() {
  if (typeof navigator.vibrate === "function") { try { navigator.vibrate(12); } catch {} }
}

function button(member, label, cls) {
  const b = el("div", "gp-btn " + cls, label);
  b.dataset.member = member;
  const set = (v) => { touch[member] = v; b.classList.toggle("down", v); };
  track(b, {
    down: () => { if (!touch[member]) vibrate(); set(true); changed(); },
    up: (e, left) => { if (left === 0) { set(false); released(); } },
  });
  resets.push(() => set(false));
  return b;
}

// A stick: the knob follows its finger from the base's centre; release returns it there.
function stick(xMember, yMember, cls) {
  const base = el("div", "gp-stick " + cls);
  base.dataset.member = xMember + "," + yMember;
  const knob = el("div", "gp-knob");
  base.append(knob);
  let finger = null;
  const place = (dx, dy) => {
    knob.style.transform = `translate(${dx * 100}%, ${dy * 100}%)`;
  };
  const at = (e) => {
    const r = base.getBoundingClientRect();
    const radius = r.width / 2;
    let dx = (e.clientX - (r.left + radius)) / radius, dy = (e.clientY - (r.top + r.height / 2)) / radius;
    const m = Math.hypot(dx, dy);
    if (m > 1) { dx /= m; dy /= m; }
    place(dx, dy);
    [touch[xMember], touch[yMember]] = deadZone(dx, dy, STICK_DEAD_ZONE);
    changed();
  };
  const rest = () => { finger = null; touch[xMember] = 0; touch[yMember] = 0; place(0, 0); };
  track(base, {
    down: (e) => { if (finger === null) { finger = e.pointerId; at(e); } },
    move: (e) => { if (e.pointerId === finger) at(e); },
    up: (e) => { if (e.pointerId === finger) { rest(); released(); } },
  });
  resets.push(rest);
  return base;
}

// A trigger: how far down its bar the finger is, 0 at the top to 1 at the bottom; 0 on release.
function trigger(member, label, cls) {
  const bar = el("div", "gp-trigger " + cls);
  bar.dataset.member = member;
  const fill = el("div", "gp-fill");
  bar.append(fill, el("span", "gp-label", label));
  const set = (v) => { touch[member] = v; fill.style.height = v * 100 + "%"; };
  const at = (e) => {
    const r = bar.getBoundingClientRect();
    set(round3(clamp((e.clientY - r.top) / r.height, 0, 1)));
    changed();
  };
  track(bar, {
    down: (e) => { vibrate(); at(e); },
    move: at,
    up: (e, left) => { if (left === 0) { set(0); released(); } },
  });
  resets.push(() => set(0));
  return bar;
}

// The D-pad: the direction from its centre, in eight sectors, so diagonals press two arrows.
function dpad() {
  const pad = el("div", "gp-dpad");
  pad.dataset.member = "dpad";
  const arrows = { dpad_u: "▲", dpad_d: "▼", dpad_l: "◀", dpad_r: "▶" };
  const parts = {};
  for (const [m, t] of Object.entries(arrows)) { parts[m] = el("div", "gp-arrow " + m, t); pad.append(parts[m]); }
  const set = (dirs) => {
    let pressed = false;
    for (const m of Object.keys(arrows)) {
      const v = dirs.includes(m);
      if (v && !touch[m]) pressed = true;
      touch[m] = v;
      parts[m].classList.toggle("down", v);
    }
    if (pressed) vibrate();
  };
  const at = (e) => {
    const r = pad.getBoundingClientRect();
    const dx = (e.clientX - (r.left + r.width / 2)) / (r.width / 2);
    const dy = (e.clientY - (r.top + r.height / 2)) / (r.height / 2);
    if (Math.hypot(dx, dy) < 0.2) { set([]); changed(); return; }
    const sector = Math.round(Math.atan2(dy, dx) / (Math.PI / 4));  // 0 right, 2 down, ±4 left, -2 up
    const dirs = { 0: ["dpad_r"], 1: ["dpad_r", "dpad_d"], 2: ["dpad_d"], 3: ["dpad_d", "dpad_l"],
                   4: ["dpad_l"], "-4": ["dpad_l"], "-3": ["dpad_l", "dpad_u"], "-2": ["dpad_u"],
                   "-1": ["dpad_u", "dpad_r"] }[sector];
    set(dirs);
    changed();
  };
  track(pad, { down: at, move: at, up: (e, left) => { if (left === 0) { set([]); released(); } } });
  resets.push(() => set([]));
  return pad;
}

function ensureStyle() {
  if (document.querySelector("link[data-gamepad-style]")) return;
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.href = "/static/gamepad.css";
  link.dataset.gamepadStyle = "";
  document.head.append(link);
}

function build() {
  ensureStyle();
  root = el("div", "gp-root");
  root.id = "gamepad-pad";
  const left = el("div", "gp-side gp-left");
  left.append(trigger("trigger_l", "LT", "gp-lt"), button("btn_lb", "LB", "gp-shoulder gp-lb"),
              stick("lx", "ly", "gp-lstick"), dpad());
  const right = el("div", "gp-side gp-right");
  const face = el("div", "gp-face");
  face.append(button("btn_y", "Y", "gp-y"), button("btn_x", "X", "gp-x"), button("btn_b", "B", "gp-b"),
              button("btn_a", "A", "gp-a"));
  right.append(trigger("trigger_r", "RT", "gp-rt"), button("btn_rb", "RB", "gp-shoulder gp-rb"), face,
               stick("rx", "ry", "gp-rstick"));
  const middle = el("div", "gp-middle");
  sourceLabel = el("div", "gp-source");
  sourceLabel.setAttribute("role", "status");
  middle.append(button("btn_back", "Back", "gp-small gp-back"), sourceLabel,
                button("btn_start", "Start", "gp-small gp-start"));
  root.append(left, middle, right, el("div", "gp-portrait", t("gamepadTurn")));
}

function resetTouch() {
  for (const r of resets) r();
  Object.assign(touch, neutral());
}

// ---- the phone's own pad (Gamepad API; absent on many plain-http pages) -----------------------------
const hasGamepadApi = typeof navigator.getGamepads === "function";
let pairedName = "";
let pollFrame = 0;
let pairedSeen = "";  // JSON of the paired pad's last read state

function readPaired(pad) {
  const b = (i) => {
    const x = pad.buttons[i];
    return !!x && (x.pressed || x.value > 0.5);
  };
  const v = (i) => { const x = pad.buttons[i]; return x ? round3(clamp(x.value, 0, 1)) : 0; };
  const a = (i) => clamp(Number(pad.axes[i]) || 0, -1, 1);
  const s = neutral();
  [s.lx, s.ly] = deadZone(a(0), a(1), PAD_DEAD_ZONE);
  [s.rx, s.ry] = deadZone(a(2), a(3), PAD_DEAD_ZONE);
  s.trigger_l = v(6);
  s.trigger_r = v(7);
  const members = { 0: "btn_a", 1: "btn_b", 2: "btn_x", 3: "btn_y", 4: "btn_lb", 5: "btn_rb", 8: "btn_back",
                    9: "btn_start", 12: "dpad_u", 13: "dpad_d", 14: "dpad_l", 15: "dpad_r" };
  for (const [i, m] of Object.entries(members)) s[m] = b(Number(i));
  return s;
}

function poll() {
  pollFrame = active ? requestAnimationFrame(poll) : 0;
  let pads = [];
  try { pads = [...(navigator.getGamepads() || [])].filter((p) => p && p.connected); } catch { pads = []; }
  const pad = pads[0];
  const name = pad ? pad.id : "";
  if (name !== pairedName) {
    pairedName = name;
    if (!pad) { Object.assign(paired, neutral()); pairedSeen = ""; if (source === "paired") { useSource("touch"); released(); } }
    showSource();
  }
  if (!pad) return;
  const s = readPaired(pad);
  const text = JSON.stringify(s);
  if (text === pairedSeen) return;  // sent on change only
  pairedSeen = text;
  Object.assign(paired, s);
  useSource("paired");
  sendNow(paired);
}

function showSource() {
  if (!sourceLabel) return;
  const shortName = pairedName.replace(/\s*\(.*$/, "").slice(0, 40);
  if (source === "paired" && pairedName) sourceLabel.textContent = t("gamepadDriven", { name: shortName });
  else if (pairedName) sourceLabel.textContent = t("gamepadPairedReady", { name: shortName });
  else sourceLabel.textContent = t("gamepadOnScreen");
  root.dataset.source = source;
}

// ---- the mode ---------------------------------------------------------------------------------------
function enter() {
  if (!root) build();
  active = true;
  resetTouch();
  source = "touch";
  VT.captureInput(ID);
  VT.overlay.append(root);
  showSource();
  lastSent = null;
  sendNow(neutral());
  if (hasGamepadApi && !pollFrame) pollFrame = requestAnimationFrame(poll);
}

function leave() {
  sendNeutral();
  active = false;
  cancelAnimationFrame(frame);
  cancelAnimationFrame(pollFrame);
  frame = 0;
  pollFrame = 0;
  resetTouch();
  root?.remove();
  VT.releaseInput(ID);
}

// Without a virtual pad on the PC the mode says why beside its disabled entry, in words a phone user can
// pass on to whoever runs the PC.
VT.addMode({ id: ID, label: t("modeGamepad"), enter, leave, unavailableText: t("gamepadNoDevice") });

VT.on("hidden", () => {
  if (!active) return;
  resetTouch();
  Object.assign(paired, neutral());
  pairedSeen = "";
  sendNeutral();
});
// A lost connection cannot carry the neutral state; the first message on the new one does, since the
// server kept whatever was held when the old one went.
VT.on("close", () => { if (active) { resetTouch(); lastSent = null; } });
VT.on("open", () => { if (active) { lastSent = null; sendNeutral(); } });
addEventListener("pagehide", () => { if (active) sendNeutral(); });
