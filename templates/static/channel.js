// The control channel /ws: JSON messages {type, data}. It knows when it is alive (heartbeat.js), refuses
// input with a visible note while it is not (never queues it), and reconnects by itself.
//
// Events: "open" (connected, also after a reconnect), "close" (an open channel went away),
// "message:<Type>" (an inbound message by its type), "link" (state.link changed).
import { state, emit, $ } from "./state.js";
import { t } from "./i18n.js";
import { Heartbeat, TICK_MS } from "./heartbeat.js";

const BACKOFF_MS = [1000, 2000, 5000];
// A handshake that does not finish in this time is given up: over a stalled network it never would.
const OPEN_TIMEOUT_MS = 4000;

let ws = null, failures = 0, retryTimer = 0, openTimer = 0;
const heartbeat = new Heartbeat();

export const connected = () => ws !== null && ws.readyState === WebSocket.OPEN && state.link === "connected";

function setLink(link) {
  state.link = link;
  const statusBox = $("status");
  statusBox.dataset.state = link;
  $("state").textContent = "· " + t(link);
  $("stage").classList.toggle("down", link !== "connected");
  const notice = $("notice");
  if (link === "connected") {
    notice.hidden = true;
  } else if (state.everOpen || link === "unreachable") {
    notice.hidden = false;
    notice.classList.remove("flash");
    notice.textContent = t(link === "unreachable" ? "noticeUnreachable" : link === "lost" ? "noticeLost" : "noticeReconnecting");
  }
  emit("link", link);
}

export function connect() {
  clearTimeout(retryTimer);
  clearTimeout(openTimer);
  const socket = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws");
  ws = socket;
  openTimer = setTimeout(() => { if (ws === socket && socket.readyState === WebSocket.CONNECTING) drop(socket, false); }, OPEN_TIMEOUT_MS);
  socket.onopen = () => {
    if (ws !== socket) return;
    clearTimeout(openTimer);
    failures = 0;
    state.everOpen = true;
    heartbeat.opened(performance.now());
    setLink("connected");
    releaseRemembered();
    emit("open");
  };
  socket.onmessage = (e) => {
    if (ws !== socket || typeof e.data !== "string") return;
    let message;
    try { message = JSON.parse(e.data); } catch { return; }
    if (!message || typeof message.type !== "string") return;
    heartbeat.heard(performance.now(), message.type === "Pong");
    emit("message:" + message.type, message);
  };
  socket.onclose = () => { if (ws === socket) drop(socket, false); };
}

// Lets go of `socket` at once (a closing handshake over a dead network would take long) and plans the next
// attempt. `lost`: it was open but went silent.
function drop(socket, lost) {
  if (ws !== socket) return;
  const wasOpen = state.link === "connected";
  ws = null;
  clearTimeout(openTimer);
  socket.onopen = socket.onmessage = socket.onclose = null;
  try { socket.close(); } catch { /* already closed */ }
  heartbeat.closed();
  failures += 1;
  forgetHeld();
  const delay = lost ? 0 : BACKOFF_MS[Math.min(failures - 1, BACKOFF_MS.length - 1)];
  if (lost) setLink("lost");
  else if (failures >= 3) setLink("unreachable");
  else if (state.link !== "lost") setLink("reconnecting");
  retryTimer = setTimeout(connect, delay);
  if (wasOpen) emit("close");
}

setInterval(() => {
  if (!ws) return;
  const { ping, lost } = heartbeat.tick(performance.now());
  if (lost) { drop(ws, true); return; }
  if (ping && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: "Ping", data: { t: Date.now() } }));
}, TICK_MS);

// Sends whatever the mode; false (nothing sent) when not connected. For settings of the stream.
export function rawSend(obj) {
  if (!connected()) return false;
  ws.send(JSON.stringify(obj));
  return true;
}
// What modules and input use: nothing leaves a stream-only page.
export function send(obj) {
  if (state.mode === "stream") return false;
  return rawSend(obj);
}

// Input from the user: when it cannot go out, the user is told instead of it being dropped silently.
export function input(type, data) {
  if (state.mode !== "desktop") return false;
  if (!connected()) { flashPaused(); return false; }
  trackHeld(type, data);
  return send({ type, data });
}
let flashTimer = 0;
export function flashPaused() {
  const notice = $("notice");
  notice.hidden = false;
  notice.classList.add("flash");
  notice.textContent = t("inputRefused") + (state.link === "lost" ? " " + t("noticeLost") : "");
  clearTimeout(flashTimer);
  flashTimer = setTimeout(() => notice.classList.remove("flash"), 800);
}

// ---- what the page holds down on the PC -----------------------------------------------------------------
// A phone that drops the network or goes to the background must not leave Ctrl or a button held.
export const heldKeys = new Set(), heldButtons = new Set();
let remembered = { keys: [], buttons: [] };  // held when the channel dropped: released on reconnect
function trackHeld(type, data) {
  if (type === "KeyDown") heldKeys.add(data.key);
  else if (type === "KeyUp") heldKeys.delete(data.key);
  else if (type === "MouseDown") heldButtons.add(data.button);
  else if (type === "MouseUp") heldButtons.delete(data.button);
}
// Lets go of every key and button the page holds; "release" tells the input modules to forget theirs.
export function releaseAll() {
  emit("release");
  for (const key of [...heldKeys]) rawSend({ type: "KeyUp", data: { key } });
  for (const button of [...heldButtons]) rawSend({ type: "MouseUp", data: { button } });
  if (!connected()) forgetHeld();
  heldKeys.clear();
  heldButtons.clear();
}
function forgetHeld() {
  remembered.keys.push(...heldKeys);
  remembered.buttons.push(...heldButtons);
  heldKeys.clear();
  heldButtons.clear();
  emit("release");
}
function releaseRemembered() {
  for (const key of new Set(remembered.keys)) rawSend({ type: "KeyUp", data: { key } });
  for (const button of new Set(remembered.buttons)) rawSend({ type: "MouseUp", data: { button } });
  remembered = { keys: [], buttons: [] };
}

export function startChannel() {
  setLink("connecting");
  connect();
}
