// Whether the control channel is alive. A stalled network keeps a WebSocket open for minutes while nothing
// passes, so the page pings and takes any message (a Pong or anything else) as a sign of life.
//
// Silence counts only once this page has seen the server answer a ping: a server that does not answer
// pings at all would otherwise be declared lost every few seconds. Once seen, the next connection is
// held to it from its first moment.

// 2.5 s of silence, checked every quarter second: the loss shows within 3 s of the link's last sign of life.
export const PING_MS = 1000;
export const LOST_MS = 2500;
export const TICK_MS = 250;

export class Heartbeat {
  constructor({ pingMs = PING_MS, lostMs = LOST_MS } = {}) {
    this.pingMs = pingMs;
    this.lostMs = lostMs;
    this.state = "closed";   // "closed" | "live" | "lost"
    this.answers = false;    // the server has answered a ping
    this.lastHeard = 0;
    this.lastPing = -Infinity;
  }
  opened(now) {
    this.state = "live";
    this.lastHeard = now;
    this.lastPing = -Infinity;
  }
  // A message came in; `pong` when it was the answer to a ping.
  heard(now, pong = false) {
    if (pong) this.answers = true;
    if (this.state === "live") this.lastHeard = now;
  }
  closed() { this.state = "closed"; }
  // What to do at `now`: send a ping, or declare the link lost (once; then nothing until opened again).
  tick(now) {
    if (this.state !== "live") return { ping: false, lost: false };
    if (this.answers && now - this.lastHeard >= this.lostMs) {
      this.state = "lost";
      return { ping: false, lost: true };
    }
    const ping = now - this.lastPing >= this.pingMs;
    if (ping) this.lastPing = now;
    return { ping, lost: false };
  }
}
