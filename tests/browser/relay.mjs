// A slow link between the browser and the server, on loopback: a TCP relay that carries the server's bytes
// at `mbps` megabits per second and delays each direction by `delayMs`. What the link cannot carry yet
// waits in the relay without bound, as in a network with a deep buffer: whatever a sender pushes beyond
// the link's rate turns into delay.

import { createServer, connect } from "node:net";

const PIECE = 8 * 1024;  // bytes the link carries at a time, so that a large write does not arrive at once

// Writes pieces to `socket` each at its time (performance.now() ms), strictly in the order given: one timer
// per piece could fire out of order when the event loop is late, and reorder the stream.
function inOrder(socket) {
  const queue = [];
  let timer = null;
  function drain() {
    timer = null;
    while (queue.length && queue[0].due <= performance.now()) {
      const { piece } = queue.shift();
      if (socket.writable) socket.write(piece);
    }
    if (queue.length) timer = setTimeout(drain, Math.max(0, queue[0].due - performance.now()));
  }
  return (piece, due) => {
    queue.push({ piece, due });
    if (!timer) timer = setTimeout(drain, Math.max(0, due - performance.now()));
  };
}

export class SlowLink {
  constructor({ port, target = 8000, mbps, delayMs = 10 }) {
    this.port = port;
    this.target = target;
    this.mbps = mbps;
    this.delayMs = delayMs;
    this.sockets = new Set();
    this.targets = new Map();  // client socket -> the target of its first request
    this.server = createServer((client) => this.relay(client));
  }

  start() {
    return new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(this.port, "127.0.0.1", resolve);
    });
  }

  // Connections through the relay that are open now, or those of them whose first request was for `target`.
  open(target) {
    let count = 0;
    for (const t of this.targets.values()) if (target === undefined || t === target) ++count;
    return count;
  }

  relay(client) {
    const server = connect(this.target, "127.0.0.1");
    for (const s of [client, server]) {
      s.setNoDelay(true);
      this.sockets.add(s);
      s.on("error", () => {});
      s.on("close", () => {
        this.sockets.delete(s);
        this.targets.delete(client);
        client.destroy();
        server.destroy();
      });
    }
    this.targets.set(client, "");
    // Towards the server: only the delay.
    const up = inOrder(server);
    client.on("data", (chunk) => {
      if (this.targets.get(client) === "") this.targets.set(client, /^[A-Z]+ (\S+)/.exec(chunk.toString("latin1"))?.[1] ?? "?");
      up(chunk, performance.now() + this.delayMs);
    });
    // Towards the browser: the rate, then the delay.
    const down = inOrder(client);
    let linkFree = 0;
    server.on("data", (chunk) => {
      for (let at = 0; at < chunk.length; at += PIECE) {
        const piece = chunk.subarray(at, Math.min(chunk.length, at + PIECE));
        const now = performance.now();
        linkFree = Math.max(linkFree, now) + (piece.length * 8) / (this.mbps * 1000);
        down(piece, linkFree + this.delayMs);
      }
    });
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}
