// What a browser test needs around the page: a private X screen, the real
// server on it, a window that records the input reaching that screen, and
// Debian's Chromium. Every wait here is bounded; every process started here
// is ended by its own id in stop().

import { spawn, execFile } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, rmSync, accessSync, existsSync, readFileSync, constants } from "node:fs";
import { inflateSync } from "node:zlib";
import { tmpdir, hostname } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";
import puppeteer from "puppeteer-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");
export const serverExecutable =
  process.env.VELMORA_EXECUTABLE || path.join(repoRoot, "build", "velmora-tandrix");

// Polls `probe` until it returns something other than undefined, or throws
// with `what` once `timeout_ms` has passed.
export async function waitFor(what, probe, timeout_ms = 5000, interval_ms = 50) {
  const deadline = Date.now() + timeout_ms;
  let last;
  for (;;) {
    last = await probe();
    if (last !== undefined) return last;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout_ms} ms waiting for ${what}`);
    await sleep(interval_ms);
  }
}

function onPath(name) {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(dir || ".", name);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {}
  }
  throw new Error(`${name} not found on PATH`);
}

function run(file, args, env, timeout_ms = 5000) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env, timeout: timeout_ms }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${file} ${args.join(" ")}: ${err.message} ${stderr}`));
      else resolve(stdout);
    });
  });
}

// Resolves with the display name ":N" that Xvfb picked, or null when it gave up
// (two servers starting at once may race for one number).
export function startXvfb(width, height) {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp",
                               "-noreset", "+extension", "RANDR"],
                      { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  return new Promise((resolve) => {
    let text = "";
    const timer = setTimeout(() => finish(null), 10000);
    function finish(display) {
      clearTimeout(timer);
      child.stdio[3].destroy();
      if (display === null && child.exitCode === null) child.kill("SIGKILL");
      resolve({ child, display });
    }
    child.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) finish(":" + text.trim());
    });
    child.on("exit", () => finish(null));
    child.on("error", () => finish(null));
  });
}

// Lines a child prints, kept for assertions and failure messages.
class LineLog {
  constructor(...streams) {
    this.lines = [];
    for (const stream of streams) {
      let partial = "";
      stream.setEncoding("utf8");
      stream.on("data", (chunk) => {
        partial += chunk;
        const parts = partial.split("\n");
        partial = parts.pop();
        this.lines.push(...parts);
      });
    }
  }
  text() { return this.lines.join("\n"); }
}

export class Desktop {
  // Screen size in pixels; odd sizes make the scale truncation visible. Options: `chromium: false` starts no
  // Chromium (for another browser's tests), `windowManager` runs a
  // window manager on the screen (for keys that only it acts on), `mark` [x, y] has the recorder paint a
  // magenta target there, `serverEnv` adds to the server's environment, `hostAliases` are further names
  // that the browser resolves to this machine, `browserEnv` adds to the browser's environment,
  // `browserArgs` to its command line, and `ignoreDefaultArgs` drops some of Playwright's own switches.
  constructor(width = 1366, height = 768, options = {}) {
    this.width = width;
    this.height = height;
    this.options = options;
    this.children = [];
    this.home = mkdtempSync(path.join(tmpdir(), "vt-browser-"));
    this.hostName = hostname();
    this.pageUrl = `http://${this.hostName}.local:8000/`;
  }

  async start() {
    for (let attempt = 0; attempt < 5 && !this.display; ++attempt) {
      const { child, display } = await startXvfb(this.width, this.height);
      if (display) {
        this.display = display;
        this.children.push(child);
      } else {
        await sleep(100 * (attempt + 1));
      }
    }
    if (!this.display) throw new Error("Xvfb did not report a display");
    this.xenv = { ...process.env, DISPLAY: this.display };

    if (this.options.windowManager) {
      // Openbox with its stock key bindings: Alt+Tab cycles the windows while Alt stays down.
      this.windowManager = this.spawnChild("openbox", ["--sm-disable"], { ...this.xenv, HOME: this.home });
      await waitFor("the window manager", async () => {
        const out = await run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], this.xenv).catch(() => "");
        return /window id/.test(out) ? true : undefined;
      }, 10000, 100);
    }
    const mark = this.options.mark ? ["--mark", this.options.mark.join(",")] : [];
    this.recorder = this.spawnChild("python3", [path.join(here, "input_recorder.py"), ...mark], this.xenv);
    this.recorderLog = new LineLog(this.recorder.stdout);
    await waitFor("the input recorder window", () => (this.recorderLog.lines.includes("ready") ? true : undefined));
    if (this.options.windowManager) {
      this.recorderWindow = await waitFor("the recorder to be the active window", () => this.activeWindow().then((w) => w || undefined), 10000, 100);
    }

    // A stand-in for the translation service on loopback, in its JSON shape: the translation of T is "TR<T>".
    this.translations = [];
    this.translator = createServer((req, res) => {
      const q = new URL(req.url, "http://x").searchParams.get("q") ?? "";
      this.translations.push(q);
      res.writeHead(200, { "Content-Type": "application/json; charset=utf-8" });
      res.end(JSON.stringify([[["TR<" + q + ">", q, null, null, 10]], null, "en"]));
    });
    await new Promise((resolve) => this.translator.listen(0, "127.0.0.1", resolve));
    this.translateUrl = `http://127.0.0.1:${this.translator.address().port}`;

    await this.startServer();
    if (this.options.chromium === false) return;

    const { DISPLAY, ...browserEnv } = process.env;  // the browser never touches the test screen
    const names = [`${this.hostName}.local`, ...(this.options.hostAliases || [])];
    this.browser = await chromium.launch({
      executablePath: onPath("chromium"),
      headless: true,  // Playwright passes --headless and --no-sandbox; the profile is a fresh temporary one
      env: { ...browserEnv, ...(this.options.browserEnv || {}) },
      timeout: 30000,
      ignoreDefaultArgs: this.options.ignoreDefaultArgs || [],
      args: [
        "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync",
        `--host-resolver-rules=${names.map((n) => `MAP ${n} 127.0.0.1`).join(",")}`,
        ...(this.options.browserArgs || []),
      ],
    });
    // Pages in these tests are past their first use, or the gesture help would cover the picture; a context
    // made with `firstUse: true` is not. Their pictures are JPEG (<img id="screen">): a browser without MSE,
    // so that a loaded machine, whose slow answers read as a slow link, does not turn them into H.264; the
    // H.264 path's own tests make their contexts with `h264: true`.
    const newContext = this.browser.newContext.bind(this.browser);
    this.browser.newContext = async ({ firstUse = false, h264 = false, ...options } = {}) => {
      const context = await newContext(options);
      if (!firstUse) await context.addInitScript(() => { try { localStorage.setItem("vt.helpSeen", "1"); } catch {} });
      if (!h264) await context.addInitScript(withoutMse);
      return context;
    };
  }

  async startServer() {
    this.server = this.spawnChild(serverExecutable, ["--run-server"],
                                  { ...this.xenv, HOME: this.home, VELMORA_TRANSLATE_URL: this.translateUrl,
                                    ...(this.options.serverEnv || {}) });
    this.serverLog = new LineLog(this.server.stdout, this.server.stderr);
    await waitFor("the server on port 8000", async () => {
      if (this.server.exitCode !== null) throw new Error(`server exited: ${this.serverLog.text()}`);
      try {
        const r = await fetch("http://127.0.0.1:8000/api/health", { signal: AbortSignal.timeout(1000) });
        return r.ok ? true : undefined;
      } catch {
        return undefined;
      }
    }, 15000, 100);
  }

  // Ends the server and starts a new one, as a user restarting it from the launcher would.
  async restartServer() {
    await this.stopServer();
    await this.startServer();
  }

  async stopServer() {
    if (this.server && this.server.exitCode === null && this.server.signalCode === null) {
      this.server.kill("SIGTERM");
      await Promise.race([new Promise((r) => this.server.once("exit", r)), sleep(5000)]);
      if (this.server.exitCode === null && this.server.signalCode === null) this.server.kill("SIGKILL");
    }
  }

  // A terminal window at the top left whose program records every byte it reads (see tty_reader.py).
  async startTerminal() {
    this.terminalFile = path.join(this.home, "terminal-bytes");
    this.terminal = this.spawnChild("xterm", ["-geometry", "40x8+0+0", "-bg", "black", "-fg", "grey", "-u8",
                                              "-fa", "DejaVu Sans Mono", "-fs", "9", "-e", "python3",
                                              path.join(here, "tty_reader.py"), this.terminalFile],
                                    { ...this.xenv, LC_ALL: "C.UTF-8", LANG: "C.UTF-8" });
    await waitFor("the terminal", () => (this.terminalText().ready ? true : undefined), 10000, 100);
    this.terminalWindow = await waitFor("the terminal to be the active window", async () => {
      const w = await this.activeWindow();
      return w && w !== this.recorderWindow ? w : undefined;
    }, 10000, 100);
  }

  // What the terminal's program has read: the bytes, and whether it has started.
  terminalText() {
    let text = "";
    try { text = readFileSync(this.terminalFile, "utf8"); } catch { return { ready: false, bytes: Buffer.alloc(0) }; }
    const lines = text.split("\n").filter(Boolean);
    return { ready: lines[0] === "ready", bytes: Buffer.from(lines.slice(1).join(""), "hex") };
  }

  // The names of the keys the X server holds down now ("Control_L").
  async keysDown() {
    const out = await run("python3", [path.join(here, "key_state.py")], this.xenv);
    return out.split("\n").filter(Boolean);
  }

  // The window the window manager calls active, or null.
  async activeWindow() {
    const out = await run("xdotool", ["getactivewindow"], this.xenv).catch(() => "");
    return out.trim() || null;
  }
  // Makes window `id` the active one (a click on another window, through the window manager, takes the focus).
  async activateWindow(id) {
    await run("xdotool", ["windowactivate", "--sync", id], this.xenv);
  }
  spawnChild(file, args, env) {
    const child = spawn(file, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    child.on("error", () => {});
    this.children.push(child);
    return child;
  }

  // The X pointer position in screen pixels.
  async pointer() {
    const out = await run("xdotool", ["getmouselocation", "--shell"], this.xenv);
    const x = Number(/^X=(-?\d+)/m.exec(out)?.[1]);
    const y = Number(/^Y=(-?\d+)/m.exec(out)?.[1]);
    return { x, y };
  }

  async movePointer(x, y) {
    await run("xdotool", ["mousemove", String(x), String(y)], this.xenv);
  }

  // Recorder lines from index `from` on that start with `kind` ("key", "button").
  recorded(kind, from = 0) {
    return this.recorderLog.lines.slice(from).filter((l) => l.startsWith(kind + " "));
  }

  async stop() {
    await this.browser?.close().catch(() => {});
    await this.stopServer();
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
    this.translator?.close();
    rmSync(this.home, { recursive: true, force: true });
  }
}

// Firefox ESR, Debian's build, driven by Puppeteer over WebDriver BiDi (never a browser of Puppeteer's own).
export const firefoxPath = "/usr/bin/firefox-esr";

// Why Firefox cannot run the page here, or null when it can.
export function firefoxMissing() {
  try {
    accessSync(firefoxPath, constants.X_OK);
    return null;
  } catch {
    return `${firefoxPath} is not installed (package firefox-esr)`;
  }
}

// Starts Firefox headless on a fresh profile, resolving `hostNames` to this machine as the other engines do.
// Its `newContext({ firstUse })` gives pages past their first use, as Chromium's in Desktop; the picture is
// what this Firefox plays (it keeps its MSE). `close()` also removes the profile.
export async function launchFirefox(hostNames = []) {
  const profile = mkdtempSync(path.join(tmpdir(), "vt-firefox-"));
  const { DISPLAY, ...env } = process.env;  // the browser never touches the test screen
  let browser;
  try {
    browser = await puppeteer.launch({
      browser: "firefox", protocol: "webDriverBiDi", executablePath: firefoxPath, headless: true,
      userDataDir: profile, env: { ...env, HOME: profile }, timeout: 30000,
      extraPrefsFirefox: {
        "network.dns.localDomains": hostNames.join(","),
        // Nothing beyond the test's loopback: no captive-portal, update or connectivity probes.
        "network.captive-portal-service.enabled": false,
        "network.connectivity-service.enabled": false,
        "app.update.enabled": false,
        "browser.safebrowsing.malware.enabled": false,
        "browser.safebrowsing.phishing.enabled": false,
      },
    });
  } catch (e) {
    rmSync(profile, { recursive: true, force: true });
    throw e;
  }
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  };
  browser.newContext = async ({ firstUse = false } = {}) => {
    const context = await browser.createBrowserContext();
    const newPage = context.newPage.bind(context);
    context.newPage = async () => {
      const page = await newPage();
      if (!firstUse) await page.evaluateOnNewDocument(() => { try { localStorage.setItem("vt.helpSeen", "1"); } catch {} });
      return page;
    };
    return context;
  };
  return browser;
}

// Runs `fn(img, arg)` in the page on the shown picture. Each time the page swaps in the next part,
// Chromium reports the picture as 0 by 0 until that part has decoded; a read landing in that moment
// waits for the part (at most 5 s) instead of seeing no picture.
const AsyncFunction = (async () => {}).constructor;

// An init script: the page's browser has no Media Source Extensions.
export function withoutMse() {
  for (const name of ["MediaSource", "ManagedMediaSource", "WebKitMediaSource"]) {
    delete window[name];
    Object.defineProperty(window, name, { value: undefined, configurable: true });
  }
}
// Whether the page shows a picture: an <img> that has one loaded, or a <canvas> that has one drawn.
export function pictureShown() {
  const el = document.getElementById("screen");
  return !!el && (el.tagName === "CANVAS" ? el.width : el.naturalWidth) > 0;
}
// Runs fn(picture, arg) in the page once it shows a picture; a <canvas> picture answers naturalWidth and
// naturalHeight with its own size, as an <img> does.
export function onPicture(page, fn, arg) {
  const guarded = new AsyncFunction("img", "arg", `
    if (img.tagName === "CANVAS" && !("naturalWidth" in img)) {
      Object.defineProperty(img, "naturalWidth", { get() { return this.width; } });
      Object.defineProperty(img, "naturalHeight", { get() { return this.height; } });
    }
    for (const start = Date.now(); !(img.naturalWidth > 0) && Date.now() - start < 5000;) {
      await new Promise((resolve) => {
        img.addEventListener("load", resolve, { once: true });
        setTimeout(resolve, 50);
      });
    }
    return (${fn})(img, arg);`);
  return page.locator("#screen").evaluate(guarded, arg);
}

// Where a fraction (fx, fy) of the screen is drawn in the page: the picture is
// scaled to fit its element and centred (object-fit: contain).
export function pictureSpot(page, fx, fy) {
  return onPicture(page, (img, [fx, fy]) => {
    const r = img.getBoundingClientRect();
    const scale = Math.min(r.width / img.naturalWidth, r.height / img.naturalHeight);
    const w = img.naturalWidth * scale, h = img.naturalHeight * scale;
    return { x: r.left + (r.width - w) / 2 + fx * w, y: r.top + (r.height - h) / 2 + fy * h };
  }, [fx, fy]);
}

// The page's modules that this tree does not ship: the page asks for them and gets 404, which is how it
// learns that their tools are missing.
export const missingModules = ["ocr.js", "gamepad.js", "audio.js"].filter(
  (name) => !existsSync(path.join(repoRoot, "templates", "static", name)));

// Console errors and uncaught exceptions of `page`, apart from the 404 of a module this tree does not ship.
export function collectErrors(page) {
  const errors = [];
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const url = m.location().url || "";
    const module = /\/static\/([a-z0-9-]+\.js)$/.exec(url)?.[1];
    if (module && missingModules.includes(module) && /404/.test(m.text())) return;
    errors.push(`${m.text()} ${url}`);
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  return errors;
}

// Decodes a PNG as Chromium writes screenshots (8-bit RGB or RGBA, not interlaced) into
// {width, height, channels, data}.
export function decodePng(buffer) {
  let offset = 8, width = 0, height = 0, channels = 0;
  const idat = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString("latin1", offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error("unexpected PNG depth or interlace");
      channels = { 2: 3, 6: 4 }[body[9]];
      if (!channels) throw new Error(`unexpected PNG colour type ${body[9]}`);
    } else if (type === "IDAT") {
      idat.push(body);
    }
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels, data = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const row = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; ++i) {
      const a = i >= channels ? data[y * stride + i - channels] : 0;
      const b = y > 0 ? data[(y - 1) * stride + i] : 0;
      const c = i >= channels && y > 0 ? data[(y - 1) * stride + i - channels] : 0;
      let v = row[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      data[y * stride + i] = v & 0xff;
    }
  }
  return { width, height, channels, data };
}

// The centre of the pixels of `image` that `match(r, g, b)` accepts, or null when there are none.
export function findColour(image, match) {
  let sx = 0, sy = 0, n = 0;
  for (let y = 0; y < image.height; ++y) {
    for (let x = 0; x < image.width; ++x) {
      const i = (y * image.width + x) * image.channels;
      if (match(image.data[i], image.data[i + 1], image.data[i + 2])) { sx += x; sy += y; ++n; }
    }
  }
  return n ? { x: sx / n, y: sy / n, n } : null;
}
