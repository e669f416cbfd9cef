// A private PulseAudio daemon for the sound tests: "vt_pc" is the PC's default sink, into which a tone plays
// for a minute; "vt_phone" stands for the phone's speaker, whose monitor the tests record. Every process
// started here is ended by its own id in stop().

import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, chmodSync, writeFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { waitFor } from "./harness.mjs";

export const RATE = 48000;
export const TONE_HZ = 937.5;  // on an FFT bin of 4096 frames at 48000 Hz

export class Pulse {
  constructor() {
    this.dir = mkdtempSync(path.join(tmpdir(), "vt-browser-pulse-"));
    this.env = {
      XDG_RUNTIME_DIR: path.join(this.dir, "run"),
      HOME: path.join(this.dir, "home"),
      PULSE_SERVER: "unix:" + path.join(this.dir, "run", "pulse", "native"),
    };
    this.children = [];
  }

  spawn(file, args, env = { ...process.env, ...this.env }) {
    const child = spawn(file, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    child.on("error", () => {});
    this.children.push(child);
    return child;
  }

  pactl(...args) {
    return execFileSync("pactl", args, { env: { ...process.env, ...this.env }, timeout: 5000 }).toString();
  }

  // Starts the daemon with both sinks and plays 60 s of the tone at half scale into the PC's sink.
  async start() {
    mkdirSync(this.env.XDG_RUNTIME_DIR, { recursive: true });
    mkdirSync(this.env.HOME, { recursive: true });
    chmodSync(this.env.XDG_RUNTIME_DIR, 0o700);
    this.daemon = this.spawn("pulseaudio", ["--daemonize=no", "--exit-idle-time=-1", "-n", "--log-target=stderr",
      "--load=module-null-sink sink_name=vt_pc rate=48000 sink_properties='device.description=\"PC Speakers\"'",
      "--load=module-null-sink sink_name=vt_phone rate=48000 sink_properties='device.description=\"Phone Speaker\"'",
      "--load=module-native-protocol-unix"],
      { ...process.env, XDG_RUNTIME_DIR: this.env.XDG_RUNTIME_DIR, HOME: this.env.HOME, PULSE_SERVER: undefined });
    await waitFor("the private PulseAudio daemon", () => {
      try {
        return existsSync(path.join(this.env.XDG_RUNTIME_DIR, "pulse", "native")) && this.pactl("info") ? true : undefined;
      } catch {
        return undefined;
      }
    }, 10000, 100);
    this.pactl("set-default-sink", "vt_pc");
    const seconds = 60;
    const tone = new Float32Array(RATE * seconds * 2);
    for (let i = 0; i < RATE * seconds; i++) tone[2 * i] = tone[2 * i + 1] = 0.5 * Math.sin((2 * Math.PI * TONE_HZ * i) / RATE);
    writeFileSync(path.join(this.dir, "tone.raw"), Buffer.from(tone.buffer));
    this.spawn("pacat", ["--playback", "-d", "vt_pc", "--format=float32le", `--rate=${RATE}`, "--channels=2", "--raw",
                         path.join(this.dir, "tone.raw")]);
  }

  // Records `seconds` of the phone sink's monitor as mono floats.
  recordPhone(seconds) {
    const rec = this.spawn("parec", ["-d", "vt_phone.monitor", "--format=float32le", `--rate=${RATE}`, "--channels=1",
                                     "--raw", "--latency-msec=20"]);
    const chunks = [];
    rec.stdout.on("data", (c) => chunks.push(c));
    return sleep(seconds * 1000).then(() => {
      rec.kill("SIGTERM");
      const bytes = Buffer.concat(chunks);
      return new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
    });
  }

  stop() {
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export function rms(x) {
  let s = 0;
  for (const v of x) s += v * v;
  return x.length ? Math.sqrt(s / x.length) : 0;
}

// Frequency of the strongest bin of a Hann-windowed 4096-point DFT over the loudest stretch of `x`.
export function peakHz(x) {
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
