// The control channel's liveness.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Heartbeat, TICK_MS } from "../../templates/static/heartbeat.js";

// Runs the heartbeat from 0 to `until` ms in 250-ms ticks; `pongs` are the times a Pong arrives.
function run(hb, until, pongs = []) {
  const log = [];
  for (let now = 0; now <= until; now += TICK_MS) {
    for (const p of pongs) if (p > now - TICK_MS && p <= now) hb.heard(p, true);
    const { ping, lost } = hb.tick(now);
    if (ping) log.push(["ping", now]);
    if (lost) log.push(["lost", now]);
  }
  return log;
}

test("pings once a second while the link answers, and never declares it lost", () => {
  const hb = new Heartbeat();
  hb.opened(0);
  const log = run(hb, 10000, Array.from({ length: 11 }, (_, i) => i * 1000 + 20));
  assert.deepEqual(log.filter(([k]) => k === "lost"), []);
  assert.equal(log.filter(([k]) => k === "ping").length, 11);
});

test("silence after an answered ping is a lost link within 3 s, told once", () => {
  const hb = new Heartbeat();
  hb.opened(0);
  const log = run(hb, 10000, [20, 1020, 2020]);  // then nothing
  const lost = log.filter(([k]) => k === "lost");
  assert.equal(lost.length, 1);
  assert.ok(lost[0][1] > 2020 && lost[0][1] <= 2020 + 3000, `lost at ${lost[0][1]}`);
  assert.equal(hb.state, "lost");
  assert.equal(log.filter(([k, at]) => k === "ping" && at > lost[0][1]).length, 0, "no ping after the loss");
});

test("a server that never answers pings is not declared lost", () => {
  const hb = new Heartbeat();
  hb.opened(0);
  assert.deepEqual(run(hb, 20000).filter(([k]) => k === "lost"), []);
});

test("once the server has answered, a new connection that stays silent is lost from its first moment", () => {
  const hb = new Heartbeat();
  hb.opened(0);
  hb.heard(10, true);
  hb.closed();
  assert.deepEqual(hb.tick(5000), { ping: false, lost: false }, "a closed link is neither pinged nor lost");
  hb.opened(10000);
  assert.deepEqual(hb.tick(12000), { ping: true, lost: false });
  assert.deepEqual(hb.tick(13000), { ping: false, lost: true });
});

test("any message keeps the link alive, not only a Pong", () => {
  const hb = new Heartbeat();
  hb.opened(0);
  hb.heard(100, true);
  for (let now = 500; now <= 9000; now += 500) {
    hb.heard(now);
    assert.equal(hb.tick(now).lost, false);
  }
});
