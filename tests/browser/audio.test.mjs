// The Sound tool end to end: a tone plays into the PC's default sink of a
// private PulseAudio daemon, the server captures it, the page plays it, and
// Chromium's output goes to a second null sink (the phone's speaker) whose
// monitor the test records and searches for the tone.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, chmodSync, writeFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { Desktop, waitFor, collectErrors } from "./harness.mjs";

const RATE = 48000;
const TONE_HZ = 937.5;  // on an FFT bin of 4096 frames at 48000 Hz

const dir = mkdtempSync(path.join(tmpdir(), "vt-browser-pulse-"));
const pulseEnv = {
  XDG_RUNTIME_DIR: path.join(dir, "run"),
  HOME: path.join(dir, "home"),
  PULSE_SERVER: "unix:" + path.join(dir, "run", "pulse", "native"),
};
const children = [];
let desktop;
let daemon;

function start(file, args, env = { ...process.env, ...pulseEnv }) {
  const child = spawn(file, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  child.on("error", () => {});
  children.push(child);
  return child;
}

function pactl(...args) {
  return execFileSync("pactl", args, { env: { ...process.env, ...pulseEnv }, timeout: 5000 }).toString();
}

// Records `seconds` of the phone sink's monitor as mono floats.
function recordPhone(seconds) {
  const rec = start("parec", ["-d", "vt_phone.monitor", "--format=float32le", `--rate=${RATE}`, "--channels=1",
                              "--raw", "--latency-msec=20"]);
  const chunks = [];
  rec.stdout.on("data", (c) => chunks.push(c));
  return sleep(seconds * 1000).then(() => {
    rec.kill("SIGTERM");
    const bytes = Buffer.concat(chunks);
    return new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
  });
}

function rms(x) {
  let s = 0;
  for (const v of x) s += v * v;
  return x.length ? Math.sqrt(s / x.length) : 0;
}

// Frequency of the strongest bin of a Hann-windowed 4096-point DFT over the
// loudest stretch of `x`.
function peakHz(x) {
  const n = 4096;
  let best = 0, bestStart = 0;
  for (let start = 0; start + n <= x.length; start += n) {
    const e = rms(x.subarray(start, start + n));
    if (e > best) { best = e; bestStart = start; }
  }
  const seg = x.subarray(bestStart, bestStart + n);
  let peak = 0, peakBin = 0;
  for (let k = 1; k < n / 2; k++) {
    let re = 0, im = 0;
    for (let i = 0; i < n; i++) {
      const w = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / n);
      const a = (2 * Math.PI * k * i) / n;
      re += seg[i] * w * Math.cos(a);
      im -= seg[i] * w * Math.sin(a);
    }
    const p = re * re + im * im;
    if (p > peak) { peak = p; peakBin = k; }
  }
  return (peakBin * RATE) / n;
}

before(async () => {
  mkdirSync(pulseEnv.XDG_RUNTIME_DIR, { recursive: true });
  mkdirSync(pulseEnv.HOME, { recursive: true });
  chmodSync(pulseEnv.XDG_RUNTIME_DIR, 0o700);
  daemon = start("pulseaudio", ["--daemonize=no", "--exit-idle-time=-1", "-n", "--log-target=stderr",
    "--load=module-null-sink sink_name=vt_pc rate=48000 sink_properties='device.description=\"PC Speakers\"'",
    "--load=module-null-sink sink_name=vt_phone rate=48000 sink_properties='device.description=\"Phone Speaker\"'",
    "--load=module-native-protocol-unix"],
    { ...process.env, XDG_RUNTIME_DIR: pulseEnv.XDG_RUNTIME_DIR, HOME: pulseEnv.HOME, PULSE_SERVER: undefined });
  await waitFor("the private PulseAudio daemon", () => {
    try {
      return existsSync(path.join(pulseEnv.XDG_RUNTIME_DIR, "pulse", "native")) && pactl("info") ? true : undefined;
    } catch {
      return undefined;
    }
  }, 10000, 100);
  pactl("set-default-sink", "vt_pc");

  // 60 s of the tone at half scale into the PC's sink.
  const seconds = 60;
  const tone = new Float32Array(RATE * seconds * 2);
  for (let i = 0; i < RATE * seconds; i++) tone[2 * i] = tone[2 * i + 1] = 0.5 * Math.sin((2 * Math.PI * TONE_HZ * i) / RATE);
  writeFileSync(path.join(dir, "tone.raw"), Buffer.from(tone.buffer));
  start("pacat", ["--playback", "-d", "vt_pc", "--format=float32le", `--rate=${RATE}`, "--channels=2", "--raw",
                  path.join(dir, "tone.raw")]);

  desktop = new Desktop(800, 600, {
    serverEnv: pulseEnv,
    browserEnv: { ...pulseEnv, PULSE_SINK: "vt_phone" },
    browserArgs: ["--autoplay-policy=no-user-gesture-required"],
    ignoreDefaultArgs: ["--mute-audio"],
  });
  await desktop.start();
}, { timeout: 60000 });

after(async () => {
  await desktop?.stop();
  for (const child of children.reverse()) {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  }
  rmSync(dir, { recursive: true, force: true });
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
    await page.waitForFunction(() => document.getElementById("screen").naturalWidth > 0, null, { timeout: 10000 });
    assert.match(await page.locator("#status").textContent(), /connected/);
    await tool.locator("button").click();
    assert.equal(await tool.locator(".tool-state").textContent(), "off");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
