// The page: picks the language, puts the picture in, starts the control channel, the touch and key handling
// and the bar, then loads the tool modules. A tool module that is missing leaves its place in the bar saying
// so and breaks nothing.
import { state, on, emit, $, stored, store } from "./state.js";
import { chooseLanguage, setLanguage, language, translatePage } from "./i18n.js";
import { openFeed } from "./feed.js";
import { startChannel, releaseAll } from "./channel.js";
import { startView, layout, useFeed as viewFeed } from "./view.js";
import { startTouch, useScreenSize } from "./touch.js";
import { startKeys } from "./keys.js";
import { startToolbar, markUnfilled, screenSize } from "./toolbar.js";
import { startClipboard } from "./clipboard.js";
import { health, useFeed as vtFeed } from "./vt.js";
import { startLinkStats } from "./linkstats.js";

setLanguage(chooseLanguage(navigator.languages?.length ? navigator.languages : [navigator.language]));
document.documentElement.lang = language();
translatePage(document);

const showStats = startLinkStats({ toggle: $("linkstats-toggle"), box: $("linkstats"), stored, store });
const feed = openFeed($("view"), {
  quality: "auto",
  onSize(width, height) {
    state.picture = { w: width, h: height };
    layout();
    emit("picture");
  },
  onState(s) { $("stage").dataset.feed = s; },
  onStats(stats) {
    if (stats.scale > 0) state.feedScale = stats.scale;
    showStats({ ...stats, shown: feed.size().width > 0 });
  },
});
// The quality the user picks caps this page's own picture; other viewers keep theirs.
on("quality", (q) => feed.setQuality(q));
feed.element?.setAttribute?.("alt", $("view").getAttribute("aria-label") || "");
viewFeed(feed);
vtFeed(feed);

startView();
useScreenSize(screenSize);
startTouch();
startKeys(language());
startToolbar(health);
if (state.quality !== "auto") feed.setQuality(state.quality);
startClipboard();

let openedBefore = false;
on("open", () => {
  // After a reconnect (a restarted server, a network back) the picture is asked for anew at once.
  if (openedBefore) feed.restart?.();
  openedBefore = true;
});
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") { releaseAll(); emit("hidden"); }
  else emit("visible");
});
addEventListener("pagehide", () => { releaseAll(); emit("hidden"); });
startChannel();

await Promise.allSettled(["ocr.js", "gamepad.js", "audio.js"].map((name) => import("./" + name)));
markUnfilled();
