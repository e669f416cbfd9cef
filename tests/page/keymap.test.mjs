// Key names, the key bar's sticky modifiers, and what typed text becomes on the PC.
import { test } from "node:test";
import assert from "node:assert/strict";
import { keyName, tapModifier, fieldChange, typedKeys } from "../../templates/static/keymap.js";

test("keyboard keys get the server's names; a character goes as itself; others as nothing", () => {
  const table = [["Enter", "enter"], [" ", "space"], ["Escape", "esc"], ["Meta", "win"], ["F12", "f12"],
                 ["ArrowLeft", "left"], ["a", "a"], ["İ", "İ"], ["ş", "ş"], ["Dead", null], ["Unidentified", null]];
  for (const [key, name] of table) assert.equal(keyName(key), name, key);
});

test("a modifier tapped goes once, tapped twice quickly is held, tapped again is let go", () => {
  assert.deepEqual(tapModifier("off", false), { state: "once", send: null });
  assert.deepEqual(tapModifier("once", true), { state: "held", send: "down" });
  assert.deepEqual(tapModifier("once", false), { state: "off", send: null });
  assert.deepEqual(tapModifier("held", false), { state: "off", send: "up" });
});

test("a changed field sends backspaces for what was replaced, then what is new", () => {
  assert.deepEqual(fieldChange("merhaba", "merhaba dü"), { backspaces: 0, added: " dü", kept: "merhaba" });
  assert.deepEqual(fieldChange("bak", "baktı"), { backspaces: 0, added: "tı", kept: "bak" });
  assert.deepEqual(fieldChange("gun", "güne"), { backspaces: 2, added: "üne", kept: "g" });
  assert.deepEqual(fieldChange("😀a", "😀"), { backspaces: 1, added: "", kept: "😀" });
});

const off = { ctrl: "off", alt: "off", shift: "off", win: "off" };
test("Shift for the next key makes the next letter typed on the phone a capital, and only that one", () => {
  assert.deepEqual(typedKeys("ab", { ...off, shift: "once" }),
                   { shortcut: false, keys: [{ key: "A", with: [] }, { key: "b", with: [] }] });
  assert.deepEqual(typedKeys("ş", { ...off, shift: "once" }).keys, [{ key: "Ş", with: [] }]);
  // Nothing to capitalise: Shift goes around the key, as the PC's own keyboard would have it.
  assert.deepEqual(typedKeys("1", { ...off, shift: "once" }).keys, [{ key: "1", with: ["shift"] }]);
  assert.deepEqual(typedKeys("ab", off), { shortcut: false, keys: [{ key: "a", with: [] }, { key: "b", with: [] }] });
  assert.deepEqual(typedKeys("a\n", off).keys, [{ key: "a", with: [] }, { key: "enter", with: [] }]);
});

test("Ctrl, Alt or Win make typed characters shortcuts; the modifiers for once go around the first", () => {
  assert.deepEqual(typedKeys("c", { ...off, ctrl: "once" }), { shortcut: true, keys: [{ key: "c", with: ["ctrl"] }] });
  assert.deepEqual(typedKeys("cv", { ...off, ctrl: "held" }),
                   { shortcut: true, keys: [{ key: "c", with: [] }, { key: "v", with: [] }] });
  assert.deepEqual(typedKeys("t", { ...off, ctrl: "once", shift: "once" }).keys, [{ key: "t", with: ["ctrl", "shift"] }]);
});
