/*
 * wynWebSockets browser client, served by the server that it connects back to.
 *
 *   var ws = new wynWebSocket("/chat", "chat", {user: "ann", password: "secret"});
 *   ws.onopen = function () { ws.send("hello"); };
 *   ws.onmessage = function (e) { console.log(e.data); };
 *
 * It opens a WebSocket to the server that served it; where the browser has none, or when asked with
 * {transport: "eventsource"}, it falls back to an event stream for what the server sends and XHR posts
 * for what the page sends. Events, readyState, binaryType and close codes behave like the browser's
 * WebSocket over either path: send takes a text, an ArrayBuffer, a typed array, a DataView or a Blob,
 * and a binary from the server arrives as a Blob or (binaryType "arraybuffer") an ArrayBuffer. On the
 * fall-back the texts arrive exactly as sent and in order, binaries travel as Base64, and the server's
 * close comes with its code and reason as over WebSocket.
 */
(function (global) {
  "use strict";

  var SERVER_HOST = "{%host%}";
  var SERVER_PORT = "{%port%}";
  var SERVER_SSL = "{%ssl%}";

  var CONNECTING = 0, OPEN = 1, CLOSING = 2, CLOSED = 3;

  // The server marks on the event stream what a browser would lose of a text: a line ended by a lone CR
  // ends with U+0010 "r", one ended by CR LF with U+0010 "R", and U+0010 itself is doubled.
  var ESCAPE = "\u0010";

  function decodeEventData(data) {
    if (data.indexOf(ESCAPE) < 0) return data;
    var out = "";
    for (var i = 0; i < data.length; i++) {
      var c = data.charAt(i);
      if (c !== ESCAPE || i + 1 >= data.length) {
        out += c;
        continue;
      }
      var mark = data.charAt(i + 1);
      if (mark === ESCAPE) {
        out += ESCAPE;
        i += 1;
      } else if ((mark === "r" || mark === "R") && data.charAt(i + 2) === "\n") {
        out += mark === "r" ? "\r" : "\r\n";
        i += 2;
      } else {
        out += c;
      }
    }
    return out;
  }

  function bytesToBase64(buffer) {
    var bytes = new Uint8Array(buffer);
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return global.btoa(text);
  }

  function base64ToBytes(text) {
    var raw = global.atob(text);
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  }

  function isBlob(data) {
    return typeof global.Blob === "function" && data instanceof global.Blob;
  }

  function isBinary(data) {
    return data instanceof ArrayBuffer || ArrayBuffer.isView(data) || isBlob(data);
  }

  // The bytes as they are when sent (a copy: a post may go out later), of a typed array or DataView only
  // those it views, not the whole buffer.
  function viewBytes(data) {
    if (data instanceof ArrayBuffer) return data.slice(0);
    return data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength);
  }

  function utf8Length(text) {
    var n = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
        n += 4;
        i += 1;
      } else n += 3;
    }
    return n;
  }

  function domError(name, message) {
    if (typeof global.DOMException === "function") return new global.DOMException(message, name);
    var e = new Error(message);
    e.name = name;
    return e;
  }

  // The codes a page may close with, as the browser's WebSocket allows them: 1000, or 3000 to 4999;
  // the reason fits the close frame.
  function checkClose(code, reason) {
    if (code !== undefined && code !== 1000 && !(code >= 3000 && code <= 4999)) {
      throw domError("InvalidAccessError", "The close code must be 1000 or between 3000 and 4999.");
    }
    if (reason !== undefined && utf8Length(String(reason)) > 123) {
      throw domError("SyntaxError", "The close reason must not be longer than 123 bytes.");
    }
  }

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
    this.binaryType = "blob";
    this.onopen = null;
    this.onmessage = null;
    this.onclose = null;
    this.onerror = null;
    this._posts = [];
    this._posting = false;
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
    this._posts = [];
    this._fire("onclose", {type: "close", code: code, reason: reason, wasClean: wasClean});
  };

  // A binary from the server, as binaryType asks for it.
  wynWebSocket.prototype._binary = function (buffer) {
    var data = this.binaryType === "arraybuffer" ? buffer : new global.Blob([buffer]);
    this._fire("onmessage", {type: "message", data: data});
  };

  wynWebSocket.prototype._openWebSocket = function () {
    var self = this;
    var socket = this.protocol ? new global.WebSocket(serverURL("ws", this.path), this.protocol)
                               : new global.WebSocket(serverURL("ws", this.path));
    this.transport = "websocket";
    this._socket = socket;
    // Binaries come as buffers and are handed on as binaryType says when they arrive.
    socket.binaryType = "arraybuffer";
    socket.onopen = function () {
      self.readyState = OPEN;
      self._fire("onopen", {type: "open"});
    };
    socket.onmessage = function (e) {
      if (typeof e.data === "string") self._fire("onmessage", {type: "message", data: e.data});
      else self._binary(e.data);
    };
    socket.onerror = function () {
      self._fire("onerror", {type: "error", message: "WebSocket error"});
    };
    socket.onclose = function (e) {
      self._closed(e.code, e.reason, e.wasClean);
    };
  };

  // The server answers an event-stream request with a retry time and then the connection's GUID twice;
  // the GUID names the connection in the XHR posts that carry the page's messages. Texts come as
  // messages, binaries as events "binary" with their bytes in Base64, the server's close as an event
  // "close".
  wynWebSocket.prototype._openEventStream = function () {
    var self = this;
    var source = new global.EventSource(serverURL("http", this.path));
    var guidSeen = 0;
    this.transport = "eventsource";
    this._source = source;
    source.onmessage = function (e) {
      if (self.readyState === CLOSED) return;
      var text = decodeEventData(e.data);
      if (guidSeen === 0) {
        guidSeen = 1;
        self.guid = text;
        self.readyState = OPEN;
        self._fire("onopen", {type: "open"});
        return;
      }
      if (guidSeen === 1 && text === self.guid) {
        guidSeen = 2;
        return;
      }
      guidSeen = 2;
      self._fire("onmessage", {type: "message", data: text});
    };
    // The server's close: its code, a blank and its reason; the stream ends after it.
    source.addEventListener("close", function (e) {
      if (self.readyState === CLOSED) return;
      var data = decodeEventData(e.data);
      var blank = data.indexOf(" ");
      source.close();
      self._closed(parseInt(data, 10), blank < 0 ? "" : data.slice(blank + 1), true);
    });
    source.addEventListener("binary", function (e) {
      if (self.readyState === CLOSED || guidSeen === 0) return;
      guidSeen = 2;
      self._binary(base64ToBytes(e.data));
    });
    source.onerror = function () {
      // Before the GUID came the stream was refused; after it, the browser reconnects on its own, but
      // the server's connection (and so the GUID) is gone, so this client ends.
      if (self.readyState === CLOSED) return;
      self._fire("onerror", {type: "error", message: "event stream error"});
      source.close();
      self._closed(1006, "", false);
    };
  };

  wynWebSocket.prototype.send = function (data) {
    if (this.readyState === CONNECTING) throw domError("InvalidStateError", "wynWebSocket is not open yet");
    // As the browser's WebSocket: what is sent after the close starts is dropped.
    if (this.readyState !== OPEN) return;
    var binary = isBinary(data);
    if (!binary) data = String(data);
    if (this.transport === "websocket") {
      this._socket.send(binary && !isBlob(data) ? viewBytes(data) : data);
      return;
    }
    // One post at a time, each after the one before has been answered: the server takes them in
    // the order the page sent them.
    this._posts.push({binary: binary, data: binary && !isBlob(data) ? viewBytes(data) : data});
    this._nextPost();
  };

  wynWebSocket.prototype._nextPost = function () {
    if (this._posting || (this.readyState !== OPEN && this.readyState !== CLOSING)) return;
    if (this._posts.length === 0) {
      if (this.readyState === CLOSING) this._endEventStream();
      return;
    }
    var self = this;
    var item = this._posts.shift();
    this._posting = true;
    var done = function () {
      self._posting = false;
      self._nextPost();
    };
    if (item.binary && isBlob(item.data)) {
      var reader = new global.FileReader();
      reader.onload = function () {
        self._post(bytesToBase64(reader.result), "application/base64", done);
      };
      reader.onerror = function () {
        self._fire("onerror", {type: "error", message: "Blob could not be read"});
        done();
      };
      reader.readAsArrayBuffer(item.data);
      return;
    }
    if (item.binary) this._post(bytesToBase64(item.data), "application/base64", done);
    else this._post(item.data, "text/plain; charset=utf-8", done);
  };

  wynWebSocket.prototype._post = function (body, type, done) {
    var self = this;
    var request = new global.XMLHttpRequest();
    request.open("POST", serverURL("http", "/wyn/xhr/" + encodeURIComponent(this.guid)), true);
    request.setRequestHeader("Content-Type", type);
    request.onload = function () {
      if (request.status !== 200) {
        self._fire("onerror", {type: "error", message: "XHR post answered " + request.status});
      }
      done();
    };
    request.onerror = function () {
      self._fire("onerror", {type: "error", message: "XHR post failed"});
      done();
    };
    request.send(body);
  };

  wynWebSocket.prototype.close = function (code, reason) {
    checkClose(code, reason);
    if (this.readyState === CLOSING || this.readyState === CLOSED) return;
    if (this.transport === "websocket") {
      this.readyState = CLOSING;
      if (code === undefined) this._socket.close();
      else this._socket.close(code, reason === undefined ? "" : String(reason));
      return;
    }
    // What was sent before the close still reaches the server: the stream, whose GUID the posts name,
    // ends after the last of them.
    this.readyState = CLOSING;
    this._closeCode = code === undefined ? 1000 : code;
    this._closeReason = reason === undefined ? "" : String(reason);
    this._nextPost();
  };

  wynWebSocket.prototype._endEventStream = function () {
    if (this._source) this._source.close();
    this._closed(this._closeCode, this._closeReason, true);
  };

  global.wynWebSocket = wynWebSocket;
})(typeof window !== "undefined" ? window : this);
