// What a browser test needs around the page: a private X screen, the real
// server on it, a window that records the input reaching that screen, and
// Debian's Chromium. Every wait here is bounded; every process started here
// is ended by its own id in stop().

import { spawn, execFile } from "node:child_process";
import { mkdtempSync, rmSync, accessSync, existsSync, constants } from "node:fs";
import { tmpdir, hostname } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { chromium } from "playwright-core";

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
function startXvfb(width, height) {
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
  // Screen size in pixels; odd sizes make the scale truncation visible.
  // `serverEnv` and `browserEnv` are added to the server's and the browser's
  // environment, `browserArgs` to the browser's command line.
  constructor(width = 1366, height = 768, { serverEnv = {}, browserEnv = {}, browserArgs = [], ignoreDefaultArgs = [] } = {}) {
    this.width = width;
    this.height = height;
    this.extra = { serverEnv, browserEnv, browserArgs, ignoreDefaultArgs };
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

    this.recorder = this.spawnChild("python3", [path.join(here, "input_recorder.py")], this.xenv);
    this.recorderLog = new LineLog(this.recorder.stdout);
    await waitFor("the input recorder window", () => (this.recorderLog.lines.includes("ready") ? true : undefined));

    this.server = this.spawnChild(serverExecutable, ["--run-server"], { ...this.xenv, HOME: this.home, ...this.extra.serverEnv });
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

    const { DISPLAY, ...browserEnv } = process.env;  // the browser never touches the test screen
    this.browser = await chromium.launch({
      executablePath: onPath("chromium"),
      headless: true,  // Playwright passes --headless and --no-sandbox; the profile is a fresh temporary one
      env: { ...browserEnv, ...this.extra.browserEnv },
      timeout: 30000,
      ignoreDefaultArgs: this.extra.ignoreDefaultArgs,
      args: [
        "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync",
        `--host-resolver-rules=MAP ${this.hostName}.local 127.0.0.1`,
        ...this.extra.browserArgs,
      ],
    });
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
    if (this.server && this.server.exitCode === null) {
      this.server.kill("SIGTERM");
      await Promise.race([new Promise((r) => this.server.once("exit", r)), sleep(5000)]);
    }
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
    rmSync(this.home, { recursive: true, force: true });
  }
}

// Where a fraction (fx, fy) of the screen is drawn in the page: the picture is
// scaled to fit its element and centred (object-fit: contain).
export async function pictureSpot(page, fx, fy) {
  return page.locator("#screen").evaluate((img, [fx, fy]) => {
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
