// The note about the PC's consent dialog: which answer of /api/health shows which note.
import { test } from "node:test";
import assert from "node:assert/strict";
import { consentNoteKey } from "../../templates/static/consent.js";
import { TEXTS } from "../../templates/static/i18n.js";

test("a note shows while the PC asks and after a refusal, and nowhere else", () => {
  const table = [["waiting", "remoteControlWaiting"], ["refused", "remoteControlRefused"], ["allowed", null],
                 ["not_asked", null], ["not_needed", null], [undefined, null], ["Waiting", null]];
  for (const [consent, want] of table) assert.equal(consentNoteKey(consent), want, String(consent));
  for (const key of ["remoteControlWaiting", "remoteControlRefused"]) {
    assert.ok(TEXTS.en[key] && TEXTS.tr[key], key);
  }
});
