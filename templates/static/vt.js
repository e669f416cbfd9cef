// What the page's tool modules (ocr.js, gamepad.js, audio.js) use of the page:
//   VT.send(obj) -> bool            one JSON message on /ws; false (nothing sent) when not connected or in
//                                   stream-only mode
//   VT.on(event, fn)                "message:<Type>" (inbound /ws JSON by its type, fn gets the object),
//                                   "open" / "close" (control channel), "mode" (new mode id),
//                                   "hidden" / "visible" (page visibility)
//   VT.health                       promise of the /api/health JSON (an empty object when it cannot be read)
//   VT.addTool({id, label, title, available, reason, onToggle(active)}) -> {button, setActive, setState}
//                                   ids "translate" and "sound" fill the places the toolbar keeps for them;
//                                   any other id is added after them. onToggle may answer false (or a
//                                   promise of false) to leave the tool as it was.
//   VT.addMode({id, label, enter(), leave(), unavailableText})   a mode beside desktop and stream-only;
//                                   id "gamepad" fills its place, offered only when /api/health says a pad exists
//   VT.picture, VT.contentRect(), VT.toScreenFraction(x, y), VT.fromScreenFraction(x, y), VT.overlay
//   VT.captureInput(id) / VT.releaseInput(id)   while held, touches on the picture send no pointer input
//                                   and do not zoom or pan
//   VT.t(key, vars), VT.openSheet({...})
import { state, on, emit, $ } from "./state.js";
import { t } from "./i18n.js";
import { send } from "./channel.js";
import { contentRect, toScreenFraction, fromScreenFraction } from "./view.js";
import { addTool, addMode } from "./toolbar.js";
import { openSheet } from "./ui.js";

let feed = null;
export function useFeed(f) { feed = f; }

export const health = fetch("/api/health", { cache: "no-store" }).then((r) => r.json()).catch(() => ({}));

export const VT = Object.freeze({
  send, on, health, addTool, addMode, contentRect, toScreenFraction, fromScreenFraction, t, openSheet,
  get picture() { return feed?.element ?? $("view"); },
  get overlay() { return $("overlay"); },
  get mode() { return state.mode; },
  captureInput(id) { state.captures.add(id); emit("capture"); },
  releaseInput(id) { state.captures.delete(id); },
});
