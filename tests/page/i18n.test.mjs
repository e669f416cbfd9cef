// The page's languages.
import { test } from "node:test";
import assert from "node:assert/strict";
import { chooseLanguage, TEXTS, t, setLanguage } from "../../templates/static/i18n.js";

test("the first of the phone's languages that the page speaks is chosen, English otherwise", () => {
  const table = [[["tr-TR", "en-US"], "tr"], [["tr"], "tr"], [["TR"], "tr"], [["en-GB", "tr"], "en"],
                 [["de-DE", "tr-TR"], "tr"], [["de-DE", "fr"], "en"], [[], "en"], [undefined, "en"], [[""], "en"]];
  for (const [languages, want] of table) assert.equal(chooseLanguage(languages), want, JSON.stringify(languages));
});

test("every text is there in both languages, with the same placeholders", () => {
  const placeholders = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
  assert.deepEqual(Object.keys(TEXTS.tr).sort(), Object.keys(TEXTS.en).sort());
  for (const key of Object.keys(TEXTS.en)) {
    assert.ok(TEXTS.tr[key].trim().length > 0, key);
    assert.deepEqual(placeholders(TEXTS.tr[key]), placeholders(TEXTS.en[key]), key);
  }
});

test("a text is filled in, in the language set", () => {
  setLanguage("tr");
  assert.equal(t("missing", { app: "Steam Big Picture" }), "Steam Big Picture bu PC'de kurulu değil");
  setLanguage("xx");
  assert.equal(t("missing", { app: "Steam Big Picture" }), "Steam Big Picture is not installed on this PC");
});
