// Key names the server knows, the sticky modifiers of the key bar, and what typed text becomes on the PC.
// Pure, so it loads under node too.

export const NAMED = { Enter: "enter", Backspace: "backspace", " ": "space", Escape: "esc", Tab: "tab",
  Shift: "shift", Control: "ctrl", Alt: "alt", Meta: "win", OS: "win", ArrowUp: "up", ArrowDown: "down",
  ArrowLeft: "left", ArrowRight: "right", CapsLock: "capslock", Delete: "delete", Insert: "insert",
  End: "end", Home: "home", PageUp: "pageup", PageDown: "pagedown", PrintScreen: "printscreen",
  ContextMenu: "menu" };
for (let i = 1; i <= 12; i++) NAMED["F" + i] = "f" + i;
export const MODIFIERS = ["ctrl", "alt", "shift", "win"];

// The server's name for a keyboard event's key; anything else goes as the single character typed, and a
// key that is neither (dead keys, "Unidentified") as null.
export function keyName(key) {
  if (NAMED[key]) return NAMED[key];
  return [...key].length === 1 ? key : null;
}

// A sticky modifier is "off", "once" (for the next key) or "held" (down on the PC until tapped again).
// A tap moves it on; `quick` when it came soon after the last tap of the same modifier. `send` is what the
// PC must be told: "down", "up" or null.
export function tapModifier(state, quick) {
  if (state === "off") return { state: "once", send: null };
  if (state === "once") return quick ? { state: "held", send: "down" } : { state: "off", send: null };
  return { state: "off", send: "up" };
}

// What the PC is given for a field that showed `sent` and now shows `now`: backspaces for what was replaced,
// then the added text.
export function fieldChange(sent, now) {
  const was = [...sent], is = [...now];
  let same = 0;
  while (same < was.length && same < is.length && was[same] === is[same]) same += 1;
  return { backspaces: was.length - same, added: is.slice(same).join(""), kept: is.slice(0, same).join("") };
}

// Typed text with the key bar's modifiers in force (`mods`: modifier -> state). Returns the keys to press,
// each {key, with: [modifiers pressed around it]}, and whether the text counts as shortcuts rather than text
// (the field then keeps none of it). Shift once makes the next letter a capital, as on a phone keyboard;
// before anything else it goes around the key. Ctrl, Alt or Win make every character a shortcut.
export function typedKeys(text, mods) {
  const once = MODIFIERS.filter((m) => mods[m] === "once");
  const chord = ["ctrl", "alt", "win"].some((m) => mods[m] !== "off");
  const chars = [...text].map((ch) => (ch === "\n" ? "enter" : ch));
  if (chord) {
    return { shortcut: true, keys: chars.map((key, i) => ({ key, with: i === 0 ? once : [] })) };
  }
  const keys = chars.map((key) => ({ key, with: [] }));
  if (keys.length > 0 && mods.shift === "once") {
    const first = keys[0].key, upper = first.toUpperCase();
    if (first.length === 1 && upper !== first && [...upper].length === 1) keys[0].key = upper;
    else keys[0].with = ["shift"];
  }
  return { shortcut: false, keys };
}
