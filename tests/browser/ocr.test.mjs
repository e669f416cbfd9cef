// The Translate tool in Chromium against the real server: text shown on the PC screen by an X client,
// a region dragged over it on the page, and the recognised text with its translation in the panel beside
// the region. Translations come from the stand-in service that the harness starts.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { Desktop, waitFor, pictureShown, pictureSpot, collectErrors, serverExecutable } from "./harness.mjs";

const desktop = new Desktop(1366, 768);
const textWindow = path.join(path.dirname(serverExecutable), "tests", "ocr", "vt_ocr_text_window");
const shown = { x: 300, y: 200, w: 560, h: 60, text: "Open the settings window" };

before(async () => {
  await desktop.start();
  if (!existsSync(textWindow)) return;
  const child = desktop.spawnChild(textWindow, [shown.x, shown.y, shown.w, shown.h, 18, shown.text].map(String),
                                   desktop.xenv);
  let out = "";
  child.stdout.on("data", (c) => { out += c; });
  await waitFor("the text window", () => (out.includes("ready") ? true : undefined));
}, { timeout: 60000 });
after(async () => { await desktop.stop(); });

async function openPage(route) {
  const context = await desktop.browser.newContext({ viewport: { width: 1000, height: 700 } });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  if (route) await page.route("**/api/health", route);
  const errors = collectErrors(page);
  await page.goto(desktop.pageUrl, { timeout: 10000 });
  await page.waitForFunction(() => document.getElementById("status").textContent.includes("connected"));
  await page.waitForFunction(pictureShown);
  return { context, page, errors };
}

const serverSaid = (text) => desktop.serverLog.lines.some((l) => l.includes(text));

test("a region dragged over text on the picture shows its text and translation beside it", async (t) => {
  if (!existsSync(textWindow)) return t.skip(`${textWindow} is not built`);
  const { context, page, errors } = await openPage();
  try {
    const button = page.locator('[data-place="translate"] button');
    await waitFor("the Translate tool to be offered", async () => ((await button.isEnabled()) ? true : undefined));
    await button.click();
    // Before the first use the tool says where the text goes, and does nothing until the user agrees.
    const sheet = page.getByRole("dialog");
    assert.match(await sheet.textContent(), /online translation service/);
    assert.equal(serverSaid("[OCR Config Updated] Enabled=True"), false);
    await sheet.getByRole("button", { name: "Translate" }).click();
    assert.equal(await sheet.isVisible(), false);
    const before = await desktop.pointer();

    // A drag a little larger than the text window, in screen fractions turned into page points.
    const from = await pictureSpot(page, (shown.x - 10) / desktop.width, (shown.y - 10) / desktop.height);
    const to = await pictureSpot(page, (shown.x + shown.w + 10) / desktop.width, (shown.y + shown.h + 10) / desktop.height);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2, { steps: 5 });
    await page.mouse.move(to.x, to.y, { steps: 5 });
    await page.mouse.up();

    const translated = page.locator(".ocr-panel .ocr-translated");
    await waitFor("the translation in the panel",
                  async () => ((await translated.textContent()) === `TR<${shown.text}>` ? true : undefined), 20000)
      .catch((e) => assert.fail(`${e.message}; panel says ${JSON.stringify(translated.textContent())}; server: ` +
                                desktop.serverLog.text()));
    assert.equal(await page.locator(".ocr-panel .ocr-original").textContent(), shown.text);
    assert.deepEqual(desktop.translations.slice(-1), [shown.text]);

    // The panel sits beside the region, not over it, and the drag did not move the PC pointer.
    const region = await page.locator(".ocr-region").boundingBox();
    const panel = await page.locator(".ocr-panel").boundingBox();
    const overlap = region.x < panel.x + panel.width && panel.x < region.x + region.width &&
                    region.y < panel.y + panel.height && panel.y < region.y + region.height;
    assert.equal(overlap, false, `panel ${JSON.stringify(panel)} covers region ${JSON.stringify(region)}`);
    assert.deepEqual(await desktop.pointer(), before);

    // The region went to the server as fractions of the screen.
    const updated = desktop.serverLog.lines.find((l) => l.startsWith("[OCR Config Updated] Enabled=True"));
    const [x, y, w, h] = /Rect=\(([^)]*)\)/.exec(updated)[1].split(", ").map(Number);
    assert.ok(Math.abs(x * desktop.width - (shown.x - 10)) < 4 && Math.abs(y * desktop.height - (shown.y - 10)) < 4 &&
              Math.abs(w * desktop.width - (shown.w + 20)) < 4 && Math.abs(h * desktop.height - (shown.h + 20)) < 4,
              updated);

    await page.getByRole("button", { name: "Stop translating" }).click();
    await waitFor("the tool switched off on the server", () => (serverSaid("Enabled=False") ? true : undefined));
    assert.equal(await page.locator(".ocr-panel").isVisible(), false);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a page that turned text recognition on turns it off when it is closed, and asks about sending text once", async () => {
  const { context, page, errors } = await openPage();
  try {
    const button = page.locator('[data-place="translate"] button');
    await waitFor("the Translate tool to be offered", async () => ((await button.isEnabled()) ? true : undefined));
    await button.click();
    await page.getByRole("dialog").getByRole("button", { name: "Translate" }).click();
    const from = await pictureSpot(page, 0.1, 0.1), to = await pictureSpot(page, 0.3, 0.2);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 5 });
    await page.mouse.up();
    const onAt = await waitFor("recognition on", () => {
      const i = desktop.serverLog.lines.findLastIndex((l) => l.startsWith("[OCR Config Updated] Enabled=True"));
      return i >= 0 ? i : undefined;
    });
    await page.reload();
    await page.waitForFunction(() => document.getElementById("status").dataset.state === "connected");
    await waitFor("recognition off once the page that asked for it is gone",
                  () => (desktop.serverLog.lines.slice(onAt).some((l) => l.includes("Enabled=False")) ? true : undefined));
    // The answer is remembered: the tool starts at once the second time.
    await button.click();
    assert.equal(await page.getByRole("dialog").isVisible(), false);
    assert.equal(await button.getAttribute("aria-pressed"), "true");
    await button.click();
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("without text recognition on the PC the tool is shown disabled with the reason", async () => {
  const { context, page, errors } = await openPage((route) =>
    route.fulfill({ json: { status: "ok", gamepad: false, ocr: false } }));
  try {
    const entry = page.locator('[data-place="translate"] .tool');
    await waitFor("the tool to say it is unavailable", async () =>
      ((await entry.locator(".tool-state").textContent()).includes("not available on this PC") ? true : undefined));
    assert.equal(await entry.locator("button").isDisabled(), true);
    assert.match(await entry.locator(".tool-state").textContent(), /no text recognition on the PC/);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
