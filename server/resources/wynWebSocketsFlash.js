/*
 * The Flash fall-back of the wynWebSockets browser client. No current browser runs Flash, and this server
 * carries no Flash object, so this script only reports that the fall-back is not available; the client
 * then uses the event stream.
 */
(function (global) {
  "use strict";
  global.wynWebSocketFlash = {
    supported: false,
    reason: "Flash is not supported"
  };
  if (global.console && typeof global.console.info === "function") {
    global.console.info("wynWebSockets: Flash is not supported; the event stream is used instead.");
  }
})(typeof window !== "undefined" ? window : this);
