// Small pieces of the page's own interface: the toast, the notice over the picture and the sheet (a small
// dialog for the tools that need a few words or a text field).
import { $, emit } from "./state.js";
import { t } from "./i18n.js";

let toastTimer = 0;
// `action` ({label, run}) adds one button to the toast.
export function showToast(text, ms = 2500, action = null) {
  const toast = $("toast");
  toast.replaceChildren(document.createTextNode(text));
  if (action) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = action.label;
    b.addEventListener("click", () => { toast.hidden = true; action.run(); });
    toast.append(b);
  }
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { toast.hidden = true; }, ms);
}

// The sheet holds the touches while open: nothing under it reaches the PC.
let sheetClose = null;
export function sheetOpen() { return !$("sheet").hidden; }
// Opens the sheet with a title, body nodes and buttons ({label, run, primary}); a button closes it after its
// run() unless run returns false. Returns a function that closes it.
export function openSheet({ title, body = [], buttons = [], onClose }) {
  closeSheet();
  const sheet = $("sheet");
  const heading = document.createElement("h2");
  heading.id = "sheet-title";
  heading.textContent = title;
  const actions = document.createElement("div");
  actions.className = "group sheet-actions";
  for (const { label, run, primary } of buttons) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = label;
    if (primary) b.classList.add("on");
    b.addEventListener("click", () => { if (run?.() !== false) closeSheet(); });
    actions.append(b);
  }
  sheet.replaceChildren(heading, ...body, actions);
  sheet.hidden = false;
  emit("sheet");
  sheetClose = onClose || null;
  return closeSheet;
}
export function closeSheet() {
  const sheet = $("sheet");
  if (sheet.hidden) return;
  sheet.hidden = true;
  sheet.replaceChildren();
  const fn = sheetClose;
  sheetClose = null;
  fn?.();
}

export function paragraph(text) {
  const p = document.createElement("p");
  p.textContent = text;
  return p;
}
