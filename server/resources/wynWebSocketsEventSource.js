/*
 * A small EventSource for browsers that have none, so the wynWebSockets client can fall back to an
 * event stream everywhere. It reads the stream with a streaming fetch and parses it line by line as the
 * event-stream format asks: fields data, event, id and retry, comments, and dispatch at an empty line.
 * Where the browser has its own EventSource this script changes nothing.
 */
(function (global) {
  "use strict";
  if (typeof global.EventSource === "function") return;
  if (typeof global.fetch !== "function" || typeof global.TextDecoder !== "function") return;

  var CONNECTING = 0, OPEN = 1, CLOSED = 2;

  function EventSourceShim(url, init) {
    this.url = String(url);
    this.withCredentials = !!(init && init.withCredentials);
    this.readyState = CONNECTING;
    this.onopen = null;
    this.onmessage = null;
    this.onerror = null;
    this._listeners = {};
    this._retry = 3000;
    this._lastEventId = "";
    this._abort = null;
    this._connect();
  }

  EventSourceShim.CONNECTING = CONNECTING;
  EventSourceShim.OPEN = OPEN;
  EventSourceShim.CLOSED = CLOSED;

  EventSourceShim.prototype.addEventListener = function (type, listener) {
    (this._listeners[type] = this._listeners[type] || []).push(listener);
  };

  EventSourceShim.prototype.removeEventListener = function (type, listener) {
    var list = this._listeners[type] || [];
    var at = list.indexOf(listener);
    if (at >= 0) list.splice(at, 1);
  };

  EventSourceShim.prototype._emit = function (type, event) {
    event.type = type;
    event.target = this;
    var handler = this["on" + type];
    if (typeof handler === "function") handler.call(this, event);
    var list = (this._listeners[type] || []).slice();
    for (var i = 0; i < list.length; i++) list[i].call(this, event);
  };

  EventSourceShim.prototype.close = function () {
    this.readyState = CLOSED;
    if (this._abort) this._abort.abort();
  };

  EventSourceShim.prototype._fail = function () {
    this.readyState = CLOSED;
    this._emit("error", {});
  };

  EventSourceShim.prototype._reconnect = function () {
    if (this.readyState === CLOSED) return;
    var self = this;
    this.readyState = CONNECTING;
    this._emit("error", {});
    setTimeout(function () {
      if (self.readyState !== CLOSED) self._connect();
    }, this._retry);
  };

  EventSourceShim.prototype._connect = function () {
    var self = this;
    // Only headers a page of another origin may send without a preflight (the fetch itself is
    // uncached).
    var headers = {"Accept": "text/event-stream"};
    if (this._lastEventId) headers["Last-Event-ID"] = this._lastEventId;
    this._abort = typeof global.AbortController === "function" ? new global.AbortController() : null;
    global.fetch(this.url, {
      headers: headers,
      cache: "no-store",
      credentials: this.withCredentials ? "include" : "same-origin",
      signal: this._abort ? this._abort.signal : undefined
    }).then(function (response) {
      var type = (response.headers.get("Content-Type") || "").toLowerCase();
      if (response.status !== 200 || type.indexOf("text/event-stream") !== 0 || !response.body) {
        self._fail();
        return;
      }
      self.readyState = OPEN;
      self._emit("open", {});
      return self._read(response.body.getReader());
    }).catch(function () {
      if (self.readyState !== CLOSED) self._reconnect();
    });
  };

  EventSourceShim.prototype._read = function (reader) {
    var self = this;
    var decoder = new global.TextDecoder("utf-8");
    var pending = "";
    var first = true;
    var data = "", eventType = "", id = this._lastEventId;

    function dispatch() {
      self._lastEventId = id;
      if (data === "") {
        eventType = "";
        return;
      }
      if (data.charAt(data.length - 1) === "\n") data = data.slice(0, -1);
      var event = {data: data, lastEventId: self._lastEventId, origin: ""};
      var type = eventType || "message";
      data = "";
      eventType = "";
      self._emit(type, event);
    }

    function field(line) {
      if (line === "") {
        dispatch();
        return;
      }
      if (line.charAt(0) === ":") return;
      var colon = line.indexOf(":");
      var name = colon < 0 ? line : line.slice(0, colon);
      var value = colon < 0 ? "" : line.slice(colon + 1);
      if (value.charAt(0) === " ") value = value.slice(1);
      if (name === "data") data += value + "\n";
      else if (name === "event") eventType = value;
      else if (name === "id" && value.indexOf("\u0000") < 0) id = value;
      else if (name === "retry" && /^[0-9]+$/.test(value)) self._retry = parseInt(value, 10);
    }

    // Lines end at CR LF, LF or CR; a CR at the end of a chunk waits for the next one to tell which.
    function take(text, final) {
      pending += text;
      if (first && pending.length > 0) {
        if (pending.charCodeAt(0) === 0xfeff) pending = pending.slice(1);
        first = false;
      }
      var start = 0;
      for (var i = 0; i < pending.length; i++) {
        var c = pending.charAt(i);
        if (c === "\n" || c === "\r") {
          if (c === "\r" && i + 1 === pending.length && !final) break;
          field(pending.slice(start, i));
          if (c === "\r" && pending.charAt(i + 1) === "\n") i++;
          start = i + 1;
        }
      }
      pending = pending.slice(start);
    }

    function next() {
      return reader.read().then(function (chunk) {
        if (self.readyState === CLOSED) return;
        if (chunk.done) {
          take(decoder.decode(), true);
          self._reconnect();
          return;
        }
        take(decoder.decode(chunk.value, {stream: true}), false);
        return next();
      });
    }
    return next();
  };

  global.EventSource = EventSourceShim;
})(typeof window !== "undefined" ? window : this);
