// WebKit (the engine of every iPhone browser) through Debian's WebKitWebDriver, spoken to with plain
// WebDriver HTTP calls. The browser runs on an X screen of its own; every process started here is ended by
// its own id in stop().

import { spawn } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { waitFor, startXvfb } from "./harness.mjs";

// The browser WebKitWebDriver drives: the MiniBrowser of libwebkit2gtk, in the multiarch folder.
export function miniBrowser() {
  for (const dir of readdirSync("/usr/lib", { withFileTypes: true })) {
    const candidate = path.join("/usr/lib", dir.name, "webkit2gtk-4.1", "MiniBrowser");
    if (dir.isDirectory() && existsSync(candidate)) return candidate;
  }
  return null;
}
export function driverPath() {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const candidate = path.join(dir || ".", "WebKitWebDriver");
    if (existsSync(candidate)) return candidate;
  }
  return null;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const ELEMENT = "element-6066-11e4-a52e-4f735466cecb";

export class WebKit {
  // `env` adds to the browser's environment (a sound server, say); `nice` runs the driver and the browser
  // it starts at that CPU niceness (a browser standing for another device, say, that should not take the
  // CPU from the one measured).
  constructor(env = {}, { nice = 0 } = {}) { this.env = env; this.nice = nice; this.children = []; }

  async start() {
    const { child, display } = await startXvfb(1280, 800);
    this.children.push(child);
    if (!display) throw new Error("Xvfb for WebKit did not report a display");
    this.port = await freePort();
    const command = [driverPath(), `--port=${this.port}`, "--host=127.0.0.1"];
    if (this.nice) command.unshift("nice", "-n", String(this.nice));  // nice runs it in its own process
    this.driver = spawn(command[0], command.slice(1),
                        { env: { ...process.env, ...this.env, DISPLAY: display }, stdio: ["ignore", "pipe", "pipe"] });
    this.driver.on("error", () => {});
    this.driver.stdout.resume();
    this.driver.stderr.resume();
    this.children.push(this.driver);
    await waitFor("WebKitWebDriver", async () => {
      try { return (await this.call("GET", "/status")).ready ? true : undefined; } catch { return undefined; }
    }, 10000, 100);
    const session = await this.call("POST", "/session", { capabilities: { alwaysMatch: {
      "webkitgtk:browserOptions": { binary: miniBrowser(), args: ["--automation"] } } } });
    this.session = `/session/${session.sessionId}`;
  }

  async call(method, url, body) {
    const r = await fetch(`http://127.0.0.1:${this.port}${url}`, {
      method, headers: { "content-type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(30000),
    });
    const answer = await r.json();
    if (answer.value?.error) throw new Error(`WebDriver ${method} ${url}: ${answer.value.error} ${answer.value.message}`);
    return answer.value;
  }

  navigate(url) { return this.call("POST", `${this.session}/url`, { url }); }
  // Runs `fn(...args)` in the page (a function; its source is sent) and returns its result.
  run(fn, ...args) {
    return this.call("POST", `${this.session}/execute/sync`, { script: `return (${fn}).apply(null, arguments);`, args });
  }
  // The same for an async function.
  runAsync(fn, ...args) {
    return this.call("POST", `${this.session}/execute/async`, {
      script: `const done = arguments[arguments.length - 1];
               Promise.resolve((${fn}).apply(null, Array.from(arguments).slice(0, -1))).then(done, (e) => done("error: " + e));`,
      args });
  }
  // This session's page as feed-page.mjs drives a Playwright or Puppeteer one: goto, and evaluate of a
  // function with one argument, whose promise is waited for.
  asPage() {
    return {
      setDefaultTimeout: () => {},
      goto: (url) => this.navigate(url),
      evaluate: async (fn, arg) => {
        const result = await this.runAsync(fn, arg);
        if (typeof result === "string" && result.startsWith("error: ")) throw new Error(`in WebKit: ${result.slice(7)}`);
        return result;
      },
    };
  }
  async find(css) {
    const e = await this.call("POST", `${this.session}/element`, { using: "css selector", value: css });
    return e[ELEMENT] ?? Object.values(e)[0];
  }
  async click(css) { await this.call("POST", `${this.session}/element/${await this.find(css)}/click`, {}); }
  async type(css, text) { await this.call("POST", `${this.session}/element/${await this.find(css)}/value`, { text }); }

  async stop() {
    // Ending the session closes the browser; the driver is then asked to go, and made to if it lingers.
    if (this.session) await this.call("DELETE", this.session).catch(() => {});
    if (this.driver && this.driver.exitCode === null) {
      this.driver.kill("SIGTERM");
      await Promise.race([new Promise((r) => this.driver.once("exit", r)), new Promise((r) => setTimeout(r, 2000))]);
    }
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
  }
}
