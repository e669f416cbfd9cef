// The Sound tool: plays the PC's sound from /ws/audio.
//
// Every binary message is one block of 1024 frames of 32-bit little-endian
// floats at 48000 Hz, interleaved by frame; the channel count follows from
// the length. Plain-http LAN pages have no AudioWorklet, so each block
// becomes an AudioBuffer scheduled back to back on one AudioContext, kept a
// little ahead of the clock (the jitter buffer below). Browsers allow sound
// only after a user gesture, so the tool starts off and the context is made
// on the first tap.
import { VT } from "./vt.js";

const t = VT.t;

const SAMPLE_RATE = 48000;
const BLOCK_FRAMES = 1024;
// Jitter buffer, in seconds of sound scheduled ahead of the clock: on a
// start or after running dry, play begins this far behind; beyond the
// ceiling blocks are skipped until the queue is back at the start depth.
const START_DELAY = 0.07;
const MAX_DELAY = 0.15;
// A connection over which nothing arrives means the PC found no sound
// device to capture (the server stays silent then).
const SILENCE_VERDICT_MS = 2500;
const RECONNECT_MS = 2000;

const STATES = {
  off: t("soundOff"),
  connecting: t("soundConnecting"),
  playing: t("soundPlaying"),
  nodevice: t("soundNoDevice"),
};

const AudioContextClass = window.AudioContext || window.webkitAudioContext;
let tool = null;
let wanted = false;
let context = null;
let socket = null;
let nextTime = 0;        // context time at which the next block starts
let skipping = false;
let scheduled = [];      // sources not yet ended, stopped when sound goes off
let silenceTimer = 0;
let reconnectTimer = 0;
let state = "off";

function show(name) {
  state = name;
  tool.setState(STATES[name]);
  tool.button.dataset.audioState = name;
}

function makeContext() {
  try {
    return new AudioContextClass({ sampleRate: SAMPLE_RATE, latencyHint: "interactive" });
  } catch (e) {
    // Older engines take no options; buffers at 48000 Hz are then resampled.
    return new AudioContextClass();
  }
}

// Stereo for the phone's speakers: mono on both sides; more than two
// channels folded in, the first two as left and right and the rest shared
// by both sides at -3 dB, scaled so that a full-scale signal stays in range.
function mixdown(samples, channels, left, right) {
  if (channels === 1) {
    for (let f = 0; f < BLOCK_FRAMES; f++) left[f] = right[f] = samples[f];
    return;
  }
  if (channels === 2) {
    for (let f = 0; f < BLOCK_FRAMES; f++) {
      left[f] = samples[2 * f];
      right[f] = samples[2 * f + 1];
    }
    return;
  }
  const share = Math.SQRT1_2 / (channels - 2);
  const gain = 1 / (1 + Math.SQRT1_2);
  for (let f = 0; f < BLOCK_FRAMES; f++) {
    const base = f * channels;
    let rest = 0;
    for (let c = 2; c < channels; c++) rest += samples[base + c];
    left[f] = (samples[base] + share * rest) * gain;
    right[f] = (samples[base + 1] + share * rest) * gain;
  }
}

function play(data) {
  if (!(data instanceof ArrayBuffer) || !context) return;
  const channels = data.byteLength / 4 / BLOCK_FRAMES;
  if (!Number.isInteger(channels) || channels < 1) return;
  clearTimeout(silenceTimer);
  if (state !== "playing") show("playing");

  const now = context.currentTime;
  const ahead = nextTime - now;
  if (ahead <= 0.005) {
    // Ran dry (or first block): start the buffer again rather than
    // playing each late block the moment it comes.
    nextTime = now + START_DELAY;
    skipping = false;
  } else if (skipping || ahead > MAX_DELAY) {
    skipping = ahead > START_DELAY;
    if (skipping) return;
  }

  const buffer = context.createBuffer(2, BLOCK_FRAMES, SAMPLE_RATE);
  mixdown(new Float32Array(data), channels, buffer.getChannelData(0), buffer.getChannelData(1));
  const source = context.createBufferSource();
  source.buffer = buffer;
  source.connect(context.destination);
  source.onended = () => {
    const i = scheduled.indexOf(source);
    if (i >= 0) scheduled.splice(i, 1);
  };
  source.start(nextTime);
  scheduled.push(source);
  nextTime += BLOCK_FRAMES / SAMPLE_RATE;
}

function stopScheduled() {
  for (const source of scheduled) {
    try { source.stop(); } catch (e) { /* already ended */ }
  }
  scheduled = [];
  nextTime = 0;
  skipping = false;
}

function connect() {
  clearTimeout(reconnectTimer);
  show("connecting");
  const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws/audio");
  ws.binaryType = "arraybuffer";
  socket = ws;
  ws.onopen = () => {
    if (socket !== ws) return;
    silenceTimer = setTimeout(() => { if (socket === ws && state !== "playing") show("nodevice"); },
                              SILENCE_VERDICT_MS);
  };
  ws.onmessage = (event) => { if (socket === ws) play(event.data); };
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    clearTimeout(silenceTimer);
    stopScheduled();
    if (wanted) {
      show("connecting");
      reconnectTimer = setTimeout(() => { if (wanted && !socket) connect(); }, RECONNECT_MS);
    }
  };
}

function start() {
  wanted = true;
  if (!context) context = makeContext();
  context.resume().catch(() => {});
  if (!socket) connect();
}

function stop() {
  wanted = false;
  clearTimeout(silenceTimer);
  clearTimeout(reconnectTimer);
  if (socket) {
    const ws = socket;
    socket = null;
    ws.close();
  }
  stopScheduled();
  if (context) context.suspend().catch(() => {});
  show("off");
}

tool = VT.addTool({
  id: "sound",
  label: t("sound"),
  title: t("soundTitle"),
  available: typeof AudioContextClass === "function",
  reason: t("soundNoAudio"),
  onToggle(active) {
    if (active) start();
    else stop();
  },
});
show("off");
