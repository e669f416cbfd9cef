// Where the PC must allow the remote control first (a desktop portal asks in a dialog on the PC), a note
// says so while it waits for that answer or after a refusal. The server's /api/health tells where that stands
// (its "consent" member); it is asked every 2 s, and not at all where nobody is asked.
import { $ } from "./state.js";
import { t } from "./i18n.js";

const POLL_MS = 2000;

// The text key of the note for a "consent" value; null when no note is due.
export function consentNoteKey(consent) {
  if (consent === "waiting") return "remoteControlWaiting";
  if (consent === "refused") return "remoteControlRefused";
  return null;
}

export function startConsentNote() {
  const note = document.createElement("div");
  note.id = "consent-note";
  note.setAttribute("role", "status");
  note.hidden = true;
  ($("stage") || document.body).appendChild(note);
  const poll = async () => {
    let consent;
    try {
      const answer = await fetch("/api/health", { cache: "no-store" });
      consent = (await answer.json()).consent;
    } catch {
      setTimeout(poll, POLL_MS);  // the server restarts, or the network is away: ask again later
      return;
    }
    const key = consentNoteKey(consent);
    note.hidden = key === null;
    if (key !== null) note.textContent = t(key);
    if (typeof consent === "string" && consent !== "not_needed") setTimeout(poll, POLL_MS);
  };
  poll();
}
