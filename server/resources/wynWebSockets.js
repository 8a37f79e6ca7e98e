/*
 * wynWebSockets browser client, served by the server that it connects back to.
 *
 *   var ws = new wynWebSocket("/chat", "chat", {user: "ann", password: "secret"});
 *   ws.onopen = function () { ws.send("hello"); };
 *   ws.onmessage = function (e) { console.log(e.data); };
 *
 * It opens a WebSocket to the server that served it; where the browser has none, or when asked with
 * {transport: "eventsource"}, it falls back to an event stream for what the server sends and XHR posts
 * for what the page sends. Events and readyState behave like the browser's WebSocket. Text messages only.
 */
(function (global) {
  "use strict";

  var SERVER_HOST = "{%host%}";
  var SERVER_PORT = "{%port%}";
  var SERVER_SSL = "{%ssl%}";

  var CONNECTING = 0, OPEN = 1, CLOSING = 2, CLOSED = 3;

  // A page of this same server names it as the browser does (by host name, say), so the event stream
  // and the posts stay on the page's own origin; a page from elsewhere reaches the server's address.
  function serverHost() {
    var here = global.location;
    if (here && here.protocol === "http" + SERVER_SSL + ":" && here.port === SERVER_PORT) return here.host;
    return SERVER_HOST + ":" + SERVER_PORT;
  }

  function serverURL(scheme, path) {
    return scheme + SERVER_SSL + "://" + serverHost() + path;
  }

  // URL authentication puts the credentials in the path; each is one path segment.
  function requestPath(path, options) {
    if (options.user !== undefined && options.user !== null) {
      return "/wyn/auth/url/" + encodeURIComponent(options.user) + "/" +
        encodeURIComponent(options.password || "");
    }
    if (!path) return "/";
    return path.charAt(0) === "/" ? path : "/" + path;
  }

  function wynWebSocket(path, protocol, options) {
    if (!(this instanceof wynWebSocket)) return new wynWebSocket(path, protocol, options);
    this.options = options || {};
    this.protocol = protocol || "";
    this.path = requestPath(path, this.options);
    this.readyState = CONNECTING;
    this.transport = "";
    this.guid = "";
    this.onopen = null;
    this.onmessage = null;
    this.onclose = null;
    this.onerror = null;
    var wanted = this.options.transport || "auto";
    if (wanted !== "eventsource" && typeof global.WebSocket === "function") {
      this._openWebSocket();
    } else if (typeof global.EventSource === "function") {
      this._openEventStream();
    } else {
      var self = this;
      setTimeout(function () {
        self._fire("onerror", {type: "error", message: "no WebSocket and no EventSource in this browser"});
        self._closed(1006, "", false);
      }, 0);
    }
  }

  wynWebSocket.CONNECTING = CONNECTING;
  wynWebSocket.OPEN = OPEN;
  wynWebSocket.CLOSING = CLOSING;
  wynWebSocket.CLOSED = CLOSED;

  wynWebSocket.prototype._fire = function (name, event) {
    var handler = this[name];
    if (typeof handler === "function") handler.call(this, event);
  };

  wynWebSocket.prototype._closed = function (code, reason, wasClean) {
    if (this.readyState === CLOSED) return;
    this.readyState = CLOSED;
    this._fire("onclose", {type: "close", code: code, reason: reason, wasClean: wasClean});
  };

  wynWebSocket.prototype._openWebSocket = function () {
    var self = this;
    var socket = this.protocol ? new global.WebSocket(serverURL("ws", this.path), this.protocol)
                               : new global.WebSocket(serverURL("ws", this.path));
    this.transport = "websocket";
    this._socket = socket;
    socket.onopen = function () {
      self.readyState = OPEN;
      self._fire("onopen", {type: "open"});
    };
    socket.onmessage = function (e) {
      self._fire("onmessage", {type: "message", data: e.data});
    };
    socket.onerror = function () {
      self._fire("onerror", {type: "error", message: "WebSocket error"});
    };
    socket.onclose = function (e) {
      self._closed(e.code, e.reason, e.wasClean);
    };
  };

  // The server answers an event-stream request with a retry time and then the connection's GUID twice;
  // the GUID names the connection in the XHR posts that carry the page's messages.
  wynWebSocket.prototype._openEventStream = function () {
    var self = this;
    var source = new global.EventSource(serverURL("http", this.path));
    var guidSeen = 0;
    this.transport = "eventsource";
    this._source = source;
    source.onmessage = function (e) {
      if (guidSeen === 0) {
        guidSeen = 1;
        self.guid = e.data;
        self.readyState = OPEN;
        self._fire("onopen", {type: "open"});
        return;
      }
      if (guidSeen === 1 && e.data === self.guid) {
        guidSeen = 2;
        return;
      }
      guidSeen = 2;
      self._fire("onmessage", {type: "message", data: e.data});
    };
    source.onerror = function () {
      // Before the GUID came the stream was refused; after it, the browser reconnects on its own, but
      // the server's connection (and so the GUID) is gone, so this client ends.
      self._fire("onerror", {type: "error", message: "event stream error"});
      source.close();
      self._closed(1006, "", false);
    };
  };

  wynWebSocket.prototype.send = function (text) {
    if (this.readyState !== OPEN) throw new Error("wynWebSocket is not open");
    text = String(text);
    if (this.transport === "websocket") {
      this._socket.send(text);
      return;
    }
    var self = this;
    var request = new global.XMLHttpRequest();
    request.open("POST", serverURL("http", "/wyn/xhr/" + encodeURIComponent(this.guid)), true);
    request.setRequestHeader("Content-Type", "text/plain; charset=utf-8");
    request.onerror = function () {
      self._fire("onerror", {type: "error", message: "XHR post failed"});
    };
    request.send(text);
  };

  wynWebSocket.prototype.close = function (code, reason) {
    if (this.readyState === CLOSING || this.readyState === CLOSED) return;
    if (this.transport === "websocket") {
      this.readyState = CLOSING;
      if (code === undefined) this._socket.close();
      else this._socket.close(code, reason || "");
      return;
    }
    if (this._source) this._source.close();
    this._closed(code === undefined ? 1000 : code, reason || "", true);
  };

  global.wynWebSocket = wynWebSocket;
})(typeof window !== "undefined" ? window : this);
