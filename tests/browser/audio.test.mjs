// The Sound tool end to end: a tone plays into the PC's default sink of a
// private PulseAudio daemon, the server captures it, the page plays it, and
// Chromium's output goes to a second null sink (the phone's speaker) whose
// monitor the test records and searches for the tone.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { Desktop, waitFor, pictureShown, collectErrors } from "./harness.mjs";
import { Pulse, TONE_HZ, rms, peakHz } from "./pulse.mjs";

const pulse = new Pulse();
const recordPhone = (seconds) => pulse.recordPhone(seconds);
let desktop;

before(async () => {
  await pulse.start();
  desktop = new Desktop(800, 600, {
    serverEnv: pulse.env,
    browserEnv: { ...pulse.env, PULSE_SINK: "vt_phone" },
    browserArgs: ["--autoplay-policy=no-user-gesture-required"],
    ignoreDefaultArgs: ["--mute-audio"],
  });
  await desktop.start();
}, { timeout: 60000 });

after(async () => {
  await desktop?.stop();
  pulse.stop();
});

test("the Sound tool plays the PC's tone on the phone's speaker and stops when turned off", async () => {
  const context = await desktop.browser.newContext({ viewport: { width: 900, height: 600 } });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const errors = collectErrors(page);
  try {
    await page.goto(desktop.pageUrl, { timeout: 10000 });
    const tool = page.locator('[data-tool="sound"]');
    const button = tool.locator("button");
    await button.waitFor();
    assert.equal(await tool.locator(".tool-state").textContent(), "off");

    // Off by default: the phone's speaker is silent.
    const before = await recordPhone(1);
    assert.ok(rms(before) < 1e-4, `sound before the tool was on: rms ${rms(before)}`);

    await button.click();
    await waitFor("the tool to say playing", async () =>
      (await tool.locator(".tool-state").textContent()) === "playing" ? true : undefined, 10000);
    assert.match(desktop.serverLog.text(), /Capturing Audio from: PC Speakers/);
    await sleep(500);
    const heard = await recordPhone(2);
    assert.ok(rms(heard) > 0.05, `the phone's speaker is nearly silent: rms ${rms(heard)}`);
    assert.equal(peakHz(heard), TONE_HZ);

    await button.click();
    assert.equal(await tool.locator(".tool-state").textContent(), "off");
    await waitFor("the server to see the page go", () =>
      desktop.serverLog.text().includes("Audio Client Disconnected") ? true : undefined, 5000);
    await sleep(300);
    const after = await recordPhone(1);
    assert.ok(rms(after) < 1e-4, `sound after the tool was off: rms ${rms(after)}`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("without a sound server on the PC the tool says so and the page works on", async () => {
  const daemon = pulse.daemon;
  daemon.kill("SIGTERM");
  await waitFor("the PulseAudio daemon to end", () => (daemon.exitCode !== null || daemon.signalCode !== null ? true : undefined));
  const context = await desktop.browser.newContext({ viewport: { width: 900, height: 600 } });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const errors = collectErrors(page);
  try {
    await page.goto(desktop.pageUrl, { timeout: 10000 });
    const tool = page.locator('[data-tool="sound"]');
    const logBefore = desktop.serverLog.lines.length;
    await tool.locator("button").click();
    await waitFor("the tool to say there is no sound device", async () =>
      (await tool.locator(".tool-state").textContent()) === "no sound device on the PC" ? true : undefined, 10000);
    assert.ok(desktop.serverLog.lines.slice(logBefore).some((l) => l.startsWith("Audio Capture Error: ")),
              desktop.serverLog.text());
    // The picture still comes and the control channel is connected.
    await page.waitForFunction(pictureShown, null, { timeout: 10000 });
    assert.match(await page.locator("#status").textContent(), /connected/);
    await tool.locator("button").click();
    assert.equal(await tool.locator(".tool-state").textContent(), "off");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
