// The clipboard both ways: text from the phone into the PC's clipboard ("SetClipboard", then Ctrl+V on the
// PC if the user wants), and the PC's clipboard text shown here to copy ("GetClipboard").
import { state, on, $ } from "./state.js";
import { t } from "./i18n.js";
import { send } from "./channel.js";
import { openSheet, showToast, paragraph } from "./ui.js";
import { press } from "./keys.js";

const MAX_BYTES = 64 * 1024;
const ANSWER_MS = 3000;

// One request at a time per operation; the answer is the next "Clipboard" message of that op.
const waiting = new Map();  // op -> {resolve, timer}
on("message:Clipboard", (m) => {
  const d = m.data || {};
  const w = waiting.get(d.op);
  if (!w) return;
  waiting.delete(d.op);
  clearTimeout(w.timer);
  w.resolve(d);
});
function ask(op, message) {
  waiting.get(op)?.resolve({ ok: false, error: "superseded" });
  return new Promise((resolve) => {
    if (!send(message)) { resolve({ ok: false, error: t("notConnected") }); return; }
    const timer = setTimeout(() => { waiting.delete(op); resolve({ ok: false, error: t("noAnswer") }); }, ANSWER_MS);
    waiting.set(op, { resolve, timer });
  });
}

function textArea(label, value = "", readOnly = false) {
  const area = document.createElement("textarea");
  area.className = "sheet-text";
  area.setAttribute("aria-label", label);
  area.value = value;
  area.readOnly = readOnly;
  area.rows = 5;
  return area;
}

function pasteOnPc() {
  const area = textArea(t("pasteField"));
  const note = paragraph("");
  note.className = "sheet-note";
  note.setAttribute("role", "status");
  openSheet({
    title: t("pasteOnPc"),
    body: [paragraph(t("pasteHint")), area, note],
    buttons: [
      { label: t("send"), primary: true, run: () => {
        const text = area.value;
        if (new TextEncoder().encode(text).length > MAX_BYTES) { note.textContent = t("clipboardTooLong"); return false; }
        ask("set", { type: "SetClipboard", data: { text } }).then((answer) => {
          if (answer.ok) {
            showToast(t("sentToClipboard"), 6000, state.mode === "desktop"
              ? { label: t("pressCtrlV"), run: () => { press("v", ["ctrl"]); } } : null);
          } else {
            showToast(t("clipboardFailed", { error: answer.error || "?" }), 4000);
          }
        });
        return true;
      } },
      { label: t("cancel") },
    ],
  });
  area.focus();
}

async function showPcClipboard() {
  const answer = await ask("get", { type: "GetClipboard" });
  if (!answer.ok) { showToast(t("clipboardFailed", { error: answer.error || "?" }), 4000); return; }
  const text = String(answer.text ?? "");
  if (!text) { showToast(t("pcClipboardEmpty")); return; }
  const area = textArea(t("pcClipboardField"), text, true);
  openSheet({
    title: t("pcClipboard"),
    body: [area],
    buttons: [
      { label: t("copy"), primary: true, run: () => { copy(area); return true; } },
      { label: t("close") },
    ],
  });
}
// A page on a plain-http LAN address has no asynchronous clipboard; copying the selected text still works.
async function copy(area) {
  try {
    if (navigator.clipboard?.writeText && window.isSecureContext) {
      await navigator.clipboard.writeText(area.value);
      showToast(t("copied"));
      return;
    }
  } catch { /* fall back to the selection */ }
  area.focus();
  area.select();
  let ok = false;
  try { ok = document.execCommand("copy"); } catch { ok = false; }
  showToast(ok ? t("copied") : t("copyByHand"));
}

export function startClipboard() {
  $("paste-pc").addEventListener("click", pasteOnPc);
  $("pc-clipboard").addEventListener("click", showPcClipboard);
}
