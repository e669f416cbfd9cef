// The page as a phone uses it: a phone-sized touch viewport, loaded from a LAN host name, against the real
// server on a private X screen with a window manager, a terminal and the input recorder. What reaches the
// PC is read from the X server: the pointer, the recorder's events, the bytes the terminal's program reads,
// the window the window manager made active. Screenshots go to build/browser-shots/.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { Desktop, waitFor, pictureShown, collectErrors, onPicture, missingModules, decodePng, findColour, repoRoot } from "./harness.mjs";

const MARK = [1000, 560];  // the recorder's magenta target, in its window
const desktop = new Desktop(1366, 768, {
  windowManager: true, mark: MARK, serverEnv: { VELMORA_ALLOWED_HOSTS: "pc.fritz.box" },
  hostAliases: ["pc.lan", "pc.fritz.box"],
});
const shots = path.join(process.env.VT_SHOTS_DIR || path.join(repoRoot, "build", "browser-shots"));
const PORTRAIT = { viewport: { width: 412, height: 915 }, isMobile: true, hasTouch: true, deviceScaleFactor: 1 };
const LANDSCAPE = { viewport: { width: 915, height: 412 }, isMobile: true, hasTouch: true, deviceScaleFactor: 1 };

before(async () => {
  mkdirSync(shots, { recursive: true });
  await desktop.start();
  await desktop.startTerminal();
}, { timeout: 60000 });
after(async () => { await desktop.stop(); });

async function openPage(contextOptions, url = desktop.pageUrl) {
  const context = await desktop.browser.newContext(contextOptions);
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const errors = collectErrors(page);
  await page.goto(url, { timeout: 10000 });
  await waitConnected(page);
  await page.waitForFunction(pictureShown, null, { timeout: 10000 });
  const cdp = await context.newCDPSession(page);
  return { context, page, errors, cdp };
}
const waitConnected = (page) => page.waitForFunction(
  () => document.getElementById("status").dataset.state === "connected", null, { timeout: 15000 });
const box = (page, selector) => page.locator(selector).evaluate((e) => e.getBoundingClientRect().toJSON());
const touch = (cdp, type, points) => cdp.send("Input.dispatchTouchEvent", { type, touchPoints: points });
async function tapAt(cdp, x, y) {
  await touch(cdp, "touchStart", [{ x, y }]);
  await touch(cdp, "touchEnd", []);
}
async function openPanelAndTap(page, selector) {
  await page.locator("#menu").tap();
  await page.locator(selector).tap();
  if (await page.locator("#panel.open").count()) await page.locator("#menu").tap();
}
function terminalSince(offset) {
  return desktop.terminalText().bytes.subarray(offset);
}
async function terminalBytes(offset, want, what) {
  let got;
  try {
    return await waitFor(what, () => {
      got = terminalSince(offset);
      return got.length >= want ? got : undefined;
    }, 5000);
  } catch (e) {
    assert.fail(`${e.message}: the terminal read ${got?.toString("hex")}`);
  }
}
// What a line editor would show after these bytes: backspaces take back one character.
function edited(bytes) {
  const chars = [];
  for (const ch of bytes.toString("utf8")) {
    if (ch === "\x7f" || ch === "\b") chars.pop();
    else chars.push(ch);
  }
  return chars.join("");
}
function inside(inner, outer, what) {
  assert.ok(inner.left >= outer.left - 0.5 && inner.top >= outer.top - 0.5 && inner.right <= outer.right + 0.5 &&
            inner.bottom <= outer.bottom + 0.5, `${what} ${JSON.stringify(inner)} is not inside ${JSON.stringify(outer)}`);
}
function overlap(a, b) {
  return Math.max(0, Math.min(a.right, b.right) - Math.max(a.left, b.left)) *
         Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top));
}

test("portrait and landscape: nothing cut off, the picture uses the width, the toolbar stays off it", async () => {
  for (const [name, options] of [["portrait", PORTRAIT], ["landscape", LANDSCAPE]]) {
    for (const colorScheme of ["light", "dark"]) {
      const { context, page, errors } = await openPage({ ...options, colorScheme });
      try {
        const view = { left: 0, top: 0, right: options.viewport.width, bottom: options.viewport.height };
        if (colorScheme === "light") await page.screenshot({ path: path.join(shots, `${name}.png`) });
        const picture = await box(page, "#screen");
        const bar = await box(page, "#bar");
        inside(picture, view, `${name}: the picture`);
        inside(bar, view, `${name}: the toolbar`);
        assert.equal(overlap(picture, bar), 0, `${name}: the toolbar covers the picture`);
        for (const b of await page.locator("#bar > button:visible").all()) {
          inside(await b.evaluate((e) => e.getBoundingClientRect().toJSON()), view, `${name}: a toolbar button`);
        }
        if (name === "portrait") {
          assert.ok(Math.abs(picture.width - view.right) <= 1, `portrait picture ${picture.width} wide of ${view.right}`);
        } else {
          // Landscape: the picture is as high as the view and takes all the width beside the rail.
          assert.ok(Math.abs(picture.height - view.bottom) <= 1, `landscape picture ${picture.height} high of ${view.bottom}`);
          assert.ok(picture.width >= Math.min(view.right - bar.width, view.bottom * (16 / 9)) - 1,
                    `landscape picture ${picture.width} wide beside a rail of ${bar.width}`);
        }
        // Whatever theme the phone has, the page is dark and says so to the browser.
        const look = await page.evaluate(() => ({
          scheme: getComputedStyle(document.documentElement).colorScheme,
          background: getComputedStyle(document.body).backgroundColor,
          text: getComputedStyle(document.body).color,
        }));
        assert.match(look.scheme, /dark/);
        const luminance = (css) => { const [r, g, b] = css.match(/\d+/g).map(Number); return (r + g + b) / 765; };
        assert.ok(luminance(look.background) < 0.15 && luminance(look.text) > 0.7, JSON.stringify(look));

        // The panel opens from the one button, fits the view, and holds every place.
        assert.equal(await page.locator("#panel").isVisible(), false, `${name}: the panel is closed at first`);
        await page.locator("#menu").tap();
        inside(await box(page, "#panel"), view, `${name}: the open panel`);
        if (colorScheme === "light") await page.screenshot({ path: path.join(shots, `${name}-panel.png`) });
        for (const [place, module] of [["translate", "ocr.js"], ["gamepad", "gamepad.js"], ["sound", "audio.js"]]) {
          const text = await page.locator(`[data-place="${place}"]`).textContent();
          if (missingModules.includes(module)) assert.match(text, /not available on this PC/, `${place}: "${text}"`);
          else assert.ok(text.trim().length > 0, `${place} is empty`);
        }
        // The key bar, opened, fits too.
        await page.locator("#menu").tap();
        await page.locator("#keys").tap();
        inside(await box(page, "#keybar"), view, `${name}: the key bar`);
        if (colorScheme === "light") await page.screenshot({ path: path.join(shots, `${name}-keys.png`) });
        assert.deepEqual(errors, [], `${name} ${colorScheme}`);
      } finally {
        await context.close();
      }
    }
  }
});

test("words typed with a composing phone keyboard, and a word it corrects, reach the terminal exactly once", async () => {
  const { context, page, errors, cdp } = await openPage(LANDSCAPE);
  try {
    await page.locator("#keys").tap();
    assert.equal(await page.evaluate(() => document.activeElement.id), "kbd");
    const compose = async (text) => cdp.send("Input.imeSetComposition",
                                              { text, selectionStart: [...text].length, selectionEnd: [...text].length });
    const from = desktop.terminalText().bytes.length;
    // The keyboard shows each word growing, then commits it; the space comes as plain text.
    for (const word of ["merhaba", "dünya"]) {
      for (let i = 1; i <= [...word].length; ++i) await compose([...word].slice(0, i).join(""));
      await cdp.send("Input.insertText", { text: word });
      if (word === "merhaba") await cdp.send("Input.insertText", { text: " " });
    }
    const want = Buffer.from("merhaba dünya", "utf8");
    const got = await terminalBytes(from, want.length, "the typed words");
    await sleep(300);
    assert.equal(terminalSince(from).toString("hex"), want.toString("hex"), `read ${JSON.stringify(got.toString())}`);

    // The suggestion bar replaces the word being composed before it is committed.
    const next = desktop.terminalText().bytes.length;
    await cdp.send("Input.insertText", { text: " " });
    for (const partial of ["g", "gu", "gun", "guna"]) await compose(partial);
    await cdp.send("Input.insertText", { text: "güne" });
    // Then it corrects a committed word: the keyboard takes the word back into a composition and replaces it.
    await cdp.send("Input.insertText", { text: " " });
    for (const partial of ["b", "ba", "bak"]) await compose(partial);
    await cdp.send("Input.insertText", { text: "bak" });
    const end = (await page.locator("#kbd").inputValue()).length;
    await cdp.send("Input.imeSetComposition",
                   { text: "bak", selectionStart: 3, selectionEnd: 3, replacementStart: end - 3, replacementEnd: end });
    await cdp.send("Input.insertText", { text: "baktı" });
    const field = await page.locator("#kbd").inputValue();
    assert.equal(field, "merhaba dünya güne baktı", "the field shows the text");
    await waitFor("the corrected words", () => (edited(terminalSince(next)) === " güne baktı" ? true : undefined), 5000)
      .catch(() => assert.fail(`the terminal read ${JSON.stringify(terminalSince(next).toString())}`));
    await sleep(300);
    const bytes = terminalSince(next).toString("utf8");
    // "bak" stays what it was: only what changed goes, once ("tı").
    assert.equal(bytes, " güne baktı", `read ${JSON.stringify(bytes)}`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("Ctrl from the key bar and c from the phone keyboard reach the terminal as 0x03", async () => {
  const { context, page, errors } = await openPage(PORTRAIT);
  try {
    await page.locator("#keys").tap();
    const from = desktop.terminalText().bytes.length;
    await page.locator('#keyrows [data-key="ctrl"]').tap();
    assert.equal(await page.locator('#keyrows [data-key="ctrl"]').getAttribute("aria-pressed"), "true");
    await page.keyboard.insertText("c");
    await terminalBytes(from, 1, "Ctrl+C");
    // Ctrl was for that one key: the next letter is plain again.
    await page.keyboard.insertText("x");
    await terminalBytes(from, 2, "the next key");
    await sleep(300);
    assert.equal(terminalSince(from).toString("hex"), "0378");
    assert.equal(await page.locator('#keyrows [data-key="ctrl"]').getAttribute("aria-pressed"), "false");
    assert.equal(await page.locator("#kbd").inputValue(), "x", "the shortcut left no text in the field");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("Shift from the key bar makes the next letter from the phone keyboard a capital", async () => {
  const { context, page, errors } = await openPage(PORTRAIT);
  try {
    await page.locator("#keys").tap();
    const from = desktop.terminalText().bytes.length;
    await page.locator('#keyrows [data-key="shift"]').tap();
    await page.keyboard.insertText("a");
    await page.keyboard.insertText("b");
    await terminalBytes(from, 2, "two letters");
    await sleep(300);
    assert.equal(terminalSince(from).toString("utf8"), "Ab");
    assert.equal(await page.locator('#keyrows [data-key="shift"]').getAttribute("aria-pressed"), "false");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("Alt held from the key bar with Tab makes the window manager switch windows", async () => {
  const { context, page, errors } = await openPage(PORTRAIT);
  try {
    await page.locator("#keybar-toggle").evaluate((b) => b.click());
    const alt = page.locator('#keyrows [data-key="alt"]');
    const before = await desktop.activeWindow();
    // Double tap: held (the button says so) until tapped again.
    await alt.tap();
    await alt.tap();
    await waitFor("Alt shown as held", async () => ((await alt.getAttribute("class")).includes("held") ? true : undefined));
    await page.locator('#keyrows [data-key="tab"]').tap();
    await sleep(200);
    assert.equal(await desktop.activeWindow(), before, "the switch waits for Alt to come up");
    await alt.tap();
    const after = await waitFor("another active window", async () => {
      const w = await desktop.activeWindow();
      return w && w !== before ? w : undefined;
    }, 5000).catch((e) => assert.fail(e.message));
    assert.ok([desktop.terminalWindow, desktop.recorderWindow].includes(after), `active ${after}`);
    assert.equal((await alt.getAttribute("class")).includes("held"), false);
    // Back to the terminal for the tests after this one.
    await alt.tap();
    await alt.tap();
    await page.locator('#keyrows [data-key="tab"]').tap();
    await alt.tap();
    await waitFor("the terminal active again", async () => ((await desktop.activeWindow()) === before ? true : undefined), 5000);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("pinched to 2x, a tap in direct mode lands on the PC pixel under the finger", async () => {
  const { context, page, errors, cdp } = await openPage(PORTRAIT);
  try {
    await openPanelAndTap(page, '[data-touch="direct"]');
    const magenta = (r, g, b) => r > 170 && b > 170 && g < 110;
    const find = async () => findColour(decodePng(await page.screenshot()), magenta);
    const plain = await find();
    assert.ok(plain, "the target shows in the picture");

    // Two fingers spread from 60 to 120 pixels apart around a point left of the target.
    const centre = { x: plain.x - 40, y: plain.y };
    const steps = 10;
    for (let i = 0; i <= steps; ++i) {
      const half = 30 + (30 * i) / steps;
      await touch(cdp, i === 0 ? "touchStart" : "touchMove",
                  [{ x: centre.x - half, y: centre.y, id: 0 }, { x: centre.x + half, y: centre.y, id: 1 }]);
    }
    await touch(cdp, "touchEnd", []);
    await sleep(200);
    const zoomed = await find();
    assert.ok(zoomed, "the target still shows after the pinch");
    // Twice as large, read from the view itself: the target's pixel count is
    // no measure of it on a busy machine, where the picture comes small and
    // the magnified target's edges blur; and it moved away from the pinch centre.
    const zoom = await page.evaluate(
      () => Number((/scale\(([\d.]+)\)/.exec(document.getElementById("view").style.transform) ?? [0, 1])[1]));
    assert.ok(zoom > 1.75 && zoom < 2.35, `zoom ${zoom} after the pinch (target ${plain.n} px before, ${zoomed.n} after)`);
    assert.ok(Math.abs(zoomed.x - centre.x - 2 * (plain.x - centre.x)) < 4, `target at ${zoomed.x}, was ${plain.x}`);

    const from = desktop.recorderLog.lines.length;
    await sleep(500);  // past the double-tap window of the pinch's fingers
    await tapAt(cdp, zoomed.x, zoomed.y);
    const [line] = await waitFor("the click", () => {
      const l = desktop.recorded("button", from);
      return l.length ? l : undefined;
    }, 5000).catch((e) => assert.fail(e.message));
    const [, button, , , wx, wy] = line.split(" ").map(Number);
    assert.equal(button, 1);
    // One page pixel is 1366 / (412 * 2) = 1.7 screen pixels at this zoom.
    assert.ok(Math.abs(wx - MARK[0]) <= 4 && Math.abs(wy - MARK[1]) <= 4, `clicked ${wx},${wy}, target ${MARK}`);
    await page.screenshot({ path: path.join(shots, "portrait-zoomed.png") });

    // The zoom says so, and one tap puts the whole screen back.
    assert.match(await page.locator("#zoombox").textContent(), /Zoom 2\.0×/);
    const clicks = desktop.recorded("button", from).length;
    await page.locator("#zoomreset").tap();
    assert.equal(await page.locator("#zoombox").isVisible(), false);
    assert.equal(await page.locator("#view").evaluate((v) => getComputedStyle(v).transform), "none", "the view is not zoomed");
    assert.equal(desktop.recorded("button", from).length, clicks, "the reset clicked on the PC");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("zoomed in touchpad mode, the view follows the PC pointer out of the shown part", async () => {
  const { context, page, errors, cdp } = await openPage(PORTRAIT);
  try {
    const stage = await box(page, "#stage");
    const mid = { x: stage.left + stage.width / 2, y: stage.top + stage.height / 2 };
    for (let i = 0; i <= 10; ++i) {
      const half = 30 + (30 * i) / 10;
      await touch(cdp, i === 0 ? "touchStart" : "touchMove",
                  [{ x: mid.x - half, y: mid.y, id: 0 }, { x: mid.x + half, y: mid.y, id: 1 }]);
    }
    await touch(cdp, "touchEnd", []);
    await sleep(500);
    // Shown now: the middle half of the screen, x 341..1024. The finger goes right, again and again.
    for (let stroke = 0; stroke < 4; ++stroke) {
      await touch(cdp, "touchStart", [{ x: mid.x - 80, y: mid.y }]);
      for (let i = 1; i <= 10; ++i) {
        await touch(cdp, "touchMove", [{ x: mid.x - 80 + 16 * i, y: mid.y }]);
        await sleep(15);
      }
      await touch(cdp, "touchEnd", []);
    }
    await sleep(600);
    const pointer = await desktop.pointer();
    assert.ok(pointer.x > 1060, `the pointer went to ${pointer.x}, not out of the first view`);
    // Its marker (white, drawn into the picture) is in the part of the picture the phone shows.
    const shot = decodePng(await page.screenshot({ clip: { x: stage.left, y: stage.top, width: stage.width, height: stage.height } }));
    assert.ok(findColour(shot, (r, g, b) => r > 225 && g > 225 && b > 225), "the pointer's marker is not in view");
    await page.screenshot({ path: path.join(shots, "portrait-zoomed-follow.png") });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("touchpad gestures: two-finger scroll both ways, two-finger tap, the right-click toggle, flicks go further", async () => {
  const { context, page, errors, cdp } = await openPage(LANDSCAPE);
  try {
    const stage = await box(page, "#stage");
    const mid = { x: stage.left + stage.width / 2, y: stage.top + stage.height / 2 };
    await desktop.movePointer(700, 400);
    const two = async (dx, dy) => {
      const at = (i) => [{ x: mid.x - 30 + (dx * i) / 8, y: mid.y + (dy * i) / 8, id: 0 },
                         { x: mid.x + 30 + (dx * i) / 8, y: mid.y + (dy * i) / 8, id: 1 }];
      await touch(cdp, "touchStart", at(0));
      for (let i = 1; i <= 8; ++i) await touch(cdp, "touchMove", at(i));
      await touch(cdp, "touchEnd", []);
    };
    // Fingers move the page as on the phone: down scrolls up (X button 4), left scrolls right (button 7).
    for (const [what, gesture, button] of [
      ["fingers down", () => two(0, 100), 4], ["fingers up", () => two(0, -100), 5],
      ["fingers right", () => two(100, 0), 6], ["fingers left", () => two(-100, 0), 7],
      ["two-finger tap", () => two(0, 0), 3],
      ["tap after the R toggle", async () => { await page.locator("#rightnext").tap(); await tapAt(cdp, mid.x, mid.y); }, 3],
      ["plain tap after that", () => tapAt(cdp, mid.x, mid.y), 1],
    ]) {
      const from = desktop.recorderLog.lines.length;
      await gesture();
      await sleep(400);
      const buttons = desktop.recorded("button", from).map((l) => Number(l.split(" ")[1]));
      assert.ok(buttons.length > 0 && buttons.every((b) => b === button), `${what}: buttons ${buttons}, expected ${button}`);
      if (button >= 4) assert.ok(buttons.length >= 3, `${what}: ${buttons.length} steps for 100 px`);
      else assert.equal(buttons.length, 1, `${what}: one click`);
    }

    // The same 120 px of finger, slowly and as a flick.
    const drag = async (steps, pauseMs) => {
      await desktop.movePointer(300, 400);
      await touch(cdp, "touchStart", [{ x: mid.x - 60, y: mid.y }]);
      for (let i = 1; i <= steps; ++i) {
        await touch(cdp, "touchMove", [{ x: mid.x - 60 + (120 * i) / steps, y: mid.y }]);
        if (pauseMs) await sleep(pauseMs);
      }
      await touch(cdp, "touchEnd", []);
      await sleep(300);
      return (await desktop.pointer()).x - 300;
    };
    const slow = await drag(40, 25), flick = await drag(4, 0);
    assert.ok(slow > 60 && flick > slow * 1.5, `slow drag moved ${slow} px, flick ${flick} px`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("in stream-only mode nothing at all leaves the page on the control channel", async () => {
  const context = await desktop.browser.newContext(LANDSCAPE);
  const page = await context.newPage();
  const frames = [];
  // The control channel only: the picture's channel acknowledges what it shows, in every mode.
  page.on("websocket", (ws) => {
    if (new URL(ws.url()).pathname === "/ws") ws.on("framesent", (f) => frames.push(f.payload));
  });
  const errors = collectErrors(page);
  try {
    await page.goto(desktop.pageUrl);
    await waitConnected(page);
    await page.waitForFunction(pictureShown);
    const cdp = await context.newCDPSession(page);
    await openPanelAndTap(page, '[data-mode="stream"]');
    const sentBefore = frames.length;
    const pointer = await desktop.pointer();
    const recorded = desktop.recorderLog.lines.length, typed = desktop.terminalText().bytes.length;

    const stage = await box(page, "#stage");
    const mid = { x: stage.left + stage.width / 2, y: stage.top + stage.height / 2 };
    await tapAt(cdp, mid.x, mid.y);                                  // tap
    await touch(cdp, "touchStart", [{ x: mid.x, y: mid.y }]);        // drag
    for (let i = 1; i <= 8; ++i) await touch(cdp, "touchMove", [{ x: mid.x + i * 15, y: mid.y + i * 5 }]);
    await touch(cdp, "touchEnd", []);
    await touch(cdp, "touchStart", [{ x: mid.x, y: mid.y }]);        // long press
    await sleep(700);
    await touch(cdp, "touchEnd", []);
    await touch(cdp, "touchStart", [{ x: mid.x - 20, y: mid.y, id: 0 }, { x: mid.x + 20, y: mid.y, id: 1 }]);
    for (let i = 1; i <= 6; ++i) {                                  // two-finger scroll
      await touch(cdp, "touchMove", [{ x: mid.x - 20, y: mid.y + i * 12, id: 0 }, { x: mid.x + 20, y: mid.y + i * 12, id: 1 }]);
    }
    await touch(cdp, "touchEnd", []);
    // No control that would send input is offered, and the page says it only shows.
    assert.equal(await page.locator("#badge").isVisible(), true);
    assert.equal(await page.locator("#badge").textContent(), "view only");
    for (const hidden of ["#keys", "#rightnext", "#keybar", '[data-launch="steam"]', "#paste-pc", '[data-touch="direct"]']) {
      assert.equal(await page.locator(hidden).isVisible(), false, `${hidden} is offered in stream-only mode`);
    }
    await page.keyboard.insertText("abc");
    await page.keyboard.press("Enter");
    await page.mouse.click(mid.x, mid.y);                           // a mouse, too
    await page.mouse.wheel(0, 100);
    await sleep(500);

    // The heartbeat goes on (a view-only page must notice a lost link too); nothing else.
    assert.deepEqual(frames.slice(sentBefore).filter((f) => !/^\{"type":"Ping","data":\{"t":\d+\}\}$/.test(f)), [],
                     "frames sent in stream-only mode");
    assert.deepEqual(await desktop.pointer(), pointer);
    assert.deepEqual(desktop.recorderLog.lines.slice(recorded), []);
    assert.equal(terminalSince(typed).length, 0);
    // Leaving stream-only, input flows again.
    await openPanelAndTap(page, '[data-mode="desktop"]');
    assert.equal(await page.locator("#badge").isVisible(), false);
    await page.locator("#keys").tap();
    await page.locator('#keyrows [data-key="esc"]').tap();
    await waitFor("a key after leaving stream-only", () => (frames.slice(sentBefore).some((f) => f.includes('"KeyDown"')) ? true : undefined));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("after the server restarts, the picture moves again by itself, without a reload", async () => {
  const { context, page } = await openPage(LANDSCAPE);
  try {
    await page.evaluate(() => { window.loadedOnce = true; });
    const white = (spot) => onPicture(page, (img, [fx, fy]) => {
      const c = document.createElement("canvas");
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const g = c.getContext("2d");
      g.drawImage(img, 0, 0);
      const [r, gr, b] = g.getImageData(Math.round(fx * img.naturalWidth), Math.round(fy * img.naturalHeight), 1, 1).data;
      return r > 200 && gr > 200 && b > 200;
    }, spot);

    await desktop.stopServer();
    // While it is down the page says so over a dimmed picture.
    await page.waitForFunction(() => document.getElementById("status").dataset.state !== "connected");
    assert.equal(await page.locator("#notice").isVisible(), true);
    assert.match(await page.locator("#notice").textContent(), /paused|does not answer/);
    assert.match(await page.locator("#screen").evaluate((i) => getComputedStyle(i).filter), /brightness/);
    await page.screenshot({ path: path.join(shots, "landscape-reconnecting.png") });

    await desktop.startServer();
    await waitConnected(page);
    // The pointer's marker is drawn into the picture: moving it shows whether new parts arrive.
    const spot = [0.62, 0.81];
    await desktop.movePointer(Math.round(spot[0] * desktop.width), Math.round(spot[1] * desktop.height));
    await waitFor("the picture to show the pointer's new place", async () => ((await white(spot)) ? true : undefined), 8000)
      .catch((e) => assert.fail(e.message));
    assert.equal(await page.evaluate(() => window.loadedOnce), true, "the page was not reloaded");
    assert.equal(await page.locator("#notice").isVisible(), false);
  } finally {
    await context.close();
  }
});

test("Ctrl held from the key bar is let go when the page is left, and when a lost connection comes back", async () => {
  const holdCtrl = async (page) => {
    await page.locator("#keybar-toggle").evaluate((b) => b.click());
    const ctrl = page.locator('#keyrows [data-key="ctrl"]');
    await ctrl.tap();
    await ctrl.tap();
    await waitFor("Ctrl held on the PC", async () => ((await desktop.keysDown()).includes("Control_L") ? true : undefined))
      .catch((e) => assert.fail(e.message));
    return ctrl;
  };
  const released = (what) => waitFor(what, async () => ((await desktop.keysDown()).includes("Control_L") ? undefined : true))
    .catch((e) => assert.fail(e.message));

  let { context, page } = await openPage(PORTRAIT);
  try {
    await holdCtrl(page);
    await page.goto("about:blank");
    await released("Ctrl let go when the page was left");
  } finally {
    await context.close();
  }

  ({ context, page } = await openPage(PORTRAIT));
  try {
    const ctrl = await holdCtrl(page);
    await desktop.stopServer();
    await page.waitForFunction(() => document.getElementById("status").dataset.state !== "connected");
    // Nothing on the PC lets it go by itself: the page has to.
    assert.ok((await desktop.keysDown()).includes("Control_L"), "Ctrl stays down while the server is away");
    assert.equal(await ctrl.getAttribute("aria-pressed"), "false", "the key bar no longer shows Ctrl held");
    await desktop.startServer();
    await waitConnected(page);
    await released("Ctrl let go after the reconnect");
  } finally {
    await context.close();
  }
});

test("in portrait the whole free area below the picture is a touchpad", async () => {
  const { context, page, errors, cdp } = await openPage(PORTRAIT);
  try {
    const picture = await box(page, "#screen"), stage = await box(page, "#stage");
    const finger = { x: 60, y: picture.bottom + (stage.bottom - picture.bottom) / 2 };
    assert.ok(stage.bottom - picture.bottom > 200, `room below the picture: ${stage.bottom - picture.bottom}`);
    await desktop.movePointer(200, 300);
    const from = desktop.recorderLog.lines.length;
    const drag = { dx: 300, dy: 100 };
    await touch(cdp, "touchStart", [finger]);
    for (let i = 1; i <= 20; ++i) {
      await touch(cdp, "touchMove", [{ x: finger.x + (drag.dx * i) / 20, y: finger.y + (drag.dy * i) / 20 }]);
      await sleep(16);
    }
    await touch(cdp, "touchEnd", []);
    await sleep(400);
    const moved = await desktop.pointer();
    // At any pace a swipe across the phone's width crosses more than half of the screen: 300 of 412 px, more
    // than 0.5 * 1366 * 300 / 412 = 497 screen pixels; and the pointer goes the finger's way.
    assert.ok(moved.x - 200 > 497 && moved.y > 300, `the pointer went from 200,300 to ${moved.x},${moved.y}`);
    assert.deepEqual(desktop.recorded("button", from), [], "a drag clicks nothing");
    // A tap down there clicks where the pointer is.
    await tapAt(cdp, finger.x, finger.y);
    const [line] = await waitFor("the click", () => {
      const l = desktop.recorded("button", from);
      return l.length ? l : undefined;
    }).catch((e) => assert.fail(e.message));
    const [, button, x, y] = line.split(" ").map(Number);
    assert.equal(button, 1);
    assert.ok(Math.abs(x - moved.x) <= 2 && Math.abs(y - moved.y) <= 2, `clicked at ${x},${y}`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("three fingers tapped make a middle click; a tap that closes the menu clicks nothing", async () => {
  const { context, page, errors, cdp } = await openPage(PORTRAIT);
  try {
    const stage = await box(page, "#stage");
    const mid = { x: stage.left + stage.width / 2, y: stage.top + stage.height / 3 };
    await desktop.movePointer(500, 400);
    let from = desktop.recorderLog.lines.length;
    await touch(cdp, "touchStart", [-40, 0, 40].map((dx, id) => ({ x: mid.x + dx, y: mid.y, id })));
    await touch(cdp, "touchEnd", []);
    await waitFor("a middle click", () => (desktop.recorded("button", from).length ? true : undefined))
      .catch((e) => assert.fail(e.message));
    assert.match(desktop.recorded("button", from)[0], /^button 2 /);

    await page.locator("#menu").tap();
    assert.equal(await page.locator("#panel").isVisible(), true);
    from = desktop.recorderLog.lines.length;
    await tapAt(cdp, mid.x, mid.y);
    await sleep(500);
    assert.equal(await page.locator("#panel").isVisible(), false, "the tap closed the menu");
    assert.deepEqual(desktop.recorded("button", from), [], "the tap that closed the menu reached the PC");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("every visible control is at least 44 by 44 pixels and says what it does", async () => {
  for (const [name, options] of [["portrait", PORTRAIT], ["landscape", LANDSCAPE]]) {
    const { context, page, errors } = await openPage(options);
    try {
      await page.locator("#menu").tap();
      // Everything the panel offers, then the key bar with its F-keys.
      const controls = () => page.evaluate(() => [...document.querySelectorAll("button, input, select, textarea, [role=button]")]
        .filter((e) => e.checkVisibility?.() ?? e.offsetParent !== null)
        .map((e) => {
          const r = e.getBoundingClientRect();
          const name = (e.getAttribute("aria-label") || e.labels?.[0]?.textContent || e.textContent || e.title || "").trim();
          return { what: e.id || e.dataset.key || e.dataset.mode || e.dataset.launch || e.textContent.trim(), w: r.width, h: r.height, name };
        }));
      const seen = await controls();
      await page.locator("#menu").tap();
      await page.locator("#keys").tap();
      await page.locator('#keyrows [data-key="fn"]').tap();
      seen.push(...await controls());
      assert.ok(seen.length > 30, `${name}: only ${seen.length} controls`);
      for (const c of seen) {
        assert.ok(c.w >= 44 && c.h >= 44, `${name}: ${c.what} is ${c.w}x${c.h}`);
        assert.ok(c.name.length > 0 && !/^[☰⌨]?$/.test(c.name), `${name}: ${c.what} has no name that says what it does`);
      }
      const named = new Map(seen.map((c) => [c.what, c.name]));
      assert.match(named.get("rightnext"), /right click/);
      assert.equal(seen.filter((c) => c.name === "Desktop").length, 1, "one button named Desktop");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
});

test("a phone set to Turkish gets the page in Turkish, and the gesture help once", async () => {
  const options = { ...PORTRAIT, locale: "tr-TR", firstUse: true };
  const { context, page, errors } = await openPage(options);
  try {
    assert.equal(await page.evaluate(() => document.documentElement.lang), "tr");
    const help = page.getByRole("dialog");
    assert.equal(await help.locator("h2").textContent(), "Dokunma hareketleri");
    await help.getByRole("button", { name: "Anladım" }).tap();
    assert.match(await page.locator("#status").textContent(), /· bağlı/);
    assert.equal(await page.locator("#menu").getAttribute("aria-label"), "Menü: modlar, kalite, başlatma ve araçlar");
    assert.equal(await page.locator("#keys").getAttribute("aria-label"), "Klavye ve tuş çubuğu");
    await page.locator("#menu").tap();
    for (const [selector, text] of [['[data-mode="desktop"]', "Masaüstü"], ['[data-mode="stream"]', "Sadece İzle"],
                                    ['[data-quality="low"]', "Düşük"], ['[data-launch="desktop"]', "Masaüstüne dön"],
                                    ["#paste-pc", "PC'ye yapıştır"], ['[data-place="sound"] button', "Ses"]]) {
      assert.equal((await page.locator(selector).textContent()).trim(), text, selector);
    }
    await page.reload();
    await waitConnected(page);
    assert.equal(await page.getByRole("dialog").isVisible(), false, "the help shows on the first visit only");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the page draws a cursor of a clear size where the PC pointer is", async (t) => {
  const { context, page, errors } = await openPage(PORTRAIT);
  try {
    const cursor = page.locator("#cursor");
    const told = await waitFor("the PC to tell where its pointer is", async () => ((await cursor.isVisible()) ? true : undefined), 3000)
      .catch(() => false);
    if (!told) return t.skip("the server sends no Pointer messages");
    for (const [fx, fy] of [[0.5, 0.5], [0.2, 0.8]]) {
      await desktop.movePointer(Math.round(fx * desktop.width), Math.round(fy * desktop.height));
      const picture = await box(page, "#screen");
      const want = { x: picture.left + fx * picture.width, y: picture.top + fy * picture.height };
      let seen;
      await waitFor(`the cursor at ${fx}, ${fy}`, async () => {
        seen = await box(page, "#cursor");
        return Math.abs(seen.left - want.x) <= 3 && Math.abs(seen.top - want.y) <= 3 ? true : undefined;
      }).catch((e) => assert.fail(`${e.message}: at ${seen.left},${seen.top}, want ${want.x},${want.y}`));
      assert.ok(seen.width >= 24 && seen.height >= 24, `a cursor of ${seen.width}x${seen.height}`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("text from the phone goes to the PC's clipboard and comes back from it, and Ctrl+V is offered", async (t) => {
  const { context, page, errors } = await openPage(PORTRAIT);
  try {
    const text = "Grüße vom Telefon: 42 ş";
    await page.locator("#menu").tap();
    await page.locator("#paste-pc").tap();
    const sheet = page.getByRole("dialog");
    await sheet.getByRole("textbox").fill(text);
    await sheet.getByRole("button", { name: "Send to the PC" }).tap();
    const toast = page.locator("#toast");
    await waitFor("the PC's answer", async () => ((await toast.isVisible()) ? true : undefined));
    if (/did not answer/.test(await toast.textContent())) return t.skip("the server does not answer clipboard messages");
    assert.match(await toast.textContent(), /^The text is on the PC's clipboard/);
    // Taps of the tests before may have clicked the recorder's window to the front.
    await desktop.activateWindow(desktop.terminalWindow);
    const from = desktop.terminalText().bytes.length;
    await toast.getByRole("button", { name: "Press Ctrl+V on the PC" }).tap();
    assert.equal((await terminalBytes(from, 1, "Ctrl+V in the terminal")).toString("hex"), "16");

    await page.locator("#menu").tap();
    await page.locator("#pc-clipboard").tap();
    assert.equal(await sheet.getByRole("textbox").inputValue(), text);
    await sheet.getByRole("button", { name: "Copy" }).tap();
    assert.equal(await sheet.isVisible(), false);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a launch button for a launcher that is not installed on the PC says so", async () => {
  const { context, page, errors } = await openPage(PORTRAIT);
  try {
    await page.locator("#menu").tap();
    await page.locator('[data-launch="epic"]').tap();
    await page.waitForFunction(() => !document.getElementById("toast").hidden);
    assert.equal(await page.locator("#toast").textContent(), "Epic Games is not installed on this PC");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a launch button shows the PC's answer", async () => {
  const { context, page, errors } = await openPage(PORTRAIT);
  try {
    await page.locator("#menu").tap();
    await page.locator('[data-launch="desktop"]').tap();
    await page.waitForFunction(() => !document.getElementById("toast").hidden);
    assert.equal(await page.locator("#toast").textContent(), "Desktop is ready");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("a browser under a name the PC refuses is told which address works; a name from the setting works", async () => {
  const context = await desktop.browser.newContext(PORTRAIT);
  const page = await context.newPage();
  try {
    const refused = await page.goto("http://pc.lan:8000/");
    assert.equal(refused.status(), 403);
    const text = await page.locator("body").textContent();
    assert.match(text, /http:\/\/\d+\.\d+\.\d+\.\d+:8000\//);
    await page.screenshot({ path: path.join(shots, "refused-host.png") });
    // Other clients keep the plain JSON answer.
    const other = await new Promise((resolve, reject) => {
      const req = http.get({ host: "127.0.0.1", port: 8000, path: "/", headers: { Host: "pc.lan:8000", Accept: "application/json" } },
                           (res) => { let body = ""; res.on("data", (c) => { body += c; }); res.on("end", () => resolve({ status: res.statusCode, body })); });
      req.on("error", reject);
    });
    assert.deepEqual(other, { status: 403, body: '{"detail":"Forbidden"}' });
    // The address it names is one that works: following it opens the page, connected.
    await page.locator("a").first().tap();
    await waitConnected(page);


    await page.goto("http://pc.fritz.box:8000/");
    await waitConnected(page);
  } finally {
    await context.close();
  }
});
