// @ts-check
// Injected by the window shell at document start into each of our pages (never
// imported by the bundle). The shell writes the page channel's key into KEY; only
// messages that carry it run a command.
(function () {
  "use strict";
  if (window.__STEMCARD__) return;
  var KEY = "__CHANNEL_KEY__";
  var channel = window.webkit.messageHandlers.stemcard;

  // A call answered at once comes back as the channel's own answer (the envelope's text);
  // one answered later (a task, a dialog) is acknowledged with null and settled through
  // __STEMCARD_REPLY__, keyed by call id, whenever its answer comes. The page's token keeps
  // an answer meant for an earlier page in this view away from this one's calls.
  var PAGE = Math.random().toString(36).slice(2, 10) + Date.now().toString(36);
  var nextCall = 1;
  /** @type {Map<string, {resolve: (value: unknown) => void, reject: (reason: unknown) => void}>} */
  var pending = new Map();

  /**
   * @param {string} cmd
   * @param {unknown} [args]
   * @returns {Promise<unknown>}
   */
  function invoke(cmd, args) {
    var id = PAGE + "-" + nextCall++;
    /** @type {Record<string, unknown>} */
    var msg;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      msg = { key: KEY, id: id, cmd: String(cmd), bytes: true };
    } else {
      msg = { key: KEY, id: id, cmd: String(cmd), args: args === undefined ? {} : args };
    }
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      /** @param {unknown} e */
      function undelivered(e) {
        if (pending.delete(id)) reject(e);
      }
      try {
        channel.postMessage(JSON.stringify(msg)).then(function (text) {
          if (typeof text === "string") settle(id, text);
        }, undelivered);
      } catch (e) {
        undelivered(e);
      }
    });
  }

  /**
   * @param {string} id
   * @param {string} envelope
   */
  function settle(id, envelope) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    var env;
    try {
      env = JSON.parse(envelope);
    } catch (e) {
      call.reject(e);
      return;
    }
    if (env.ok) call.resolve(env.value);
    else call.reject(env.error);
  }

  Object.defineProperty(window, "__STEMCARD_REPLY__", {
    /**
     * @param {string} key
     * @param {string} id
     * @param {string} envelope
     */
    value: function (key, id, envelope) {
      if (key === KEY) settle(id, envelope);
    },
  });

  /** @type {Map<string, Map<number, (payload: unknown) => void>>} */
  var listeners = new Map();
  var nextId = 1;

  /**
   * @param {string} event
   * @param {(payload: unknown) => void} handler
   * @returns {Promise<() => Promise<void>>}
   */
  function listen(event, handler) {
    return invoke("plugin:event|listen", { event: event }).then(function () {
      var id = nextId++;
      var forEvent = listeners.get(event);
      if (!forEvent) {
        forEvent = new Map();
        listeners.set(event, forEvent);
      }
      forEvent.set(id, handler);
      return function unlisten() {
        var m = listeners.get(event);
        if (m) m.delete(id);
        return invoke("plugin:event|unlisten", { event: event, eventId: id }).then(
          function () {},
          function () {},
        );
      };
    });
  }

  Object.defineProperty(window, "__STEMCARD_DELIVER__", {
    /**
     * @param {string} key
     * @param {string} event
     * @param {unknown} payload
     */
    value: function (key, event, payload) {
      if (key !== KEY) return;
      var m = listeners.get(event);
      if (!m) return;
      Array.from(m.values()).forEach(function (fn) {
        try {
          fn(payload);
        } catch (e) {
          // Rethrown outside the loop: one failing listener must not starve the others.
          setTimeout(function () {
            throw e;
          });
        }
      });
    },
  });
  Object.defineProperty(window, "__STEMCARD__", { value: Object.freeze({ invoke: invoke, listen: listen }) });

  /** @param {unknown} message */
  window.alert = function (message) {
    invoke("plugin:dialog|message", { message: String(message) }).catch(function () {});
  };
  // Answers with a promise of the choice; the page's code awaits it.
  /** @type {any} */ (window).confirm = function (/** @type {unknown} */ message) {
    return invoke("plugin:dialog|message", { message: String(message), buttons: "OkCancel" });
  };

  // Web and mail links go to the desktop's handler; the webview stays on our pages.
  /** @param {MouseEvent} e */
  function openExternal(e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var target = /** @type {Element | null} */ (e.target);
    var a = target && target.closest ? target.closest("a") : null;
    if (!a || !a.href) return;
    var url;
    try {
      url = new URL(a.href, location.href);
    } catch (err) {
      return;
    }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    if (a.target === "_blank" || e.ctrlKey || e.shiftKey) {
      e.preventDefault();
      invoke("plugin:opener|open_url", { url: url.href }).catch(function () {});
    }
  }
  document.addEventListener("DOMContentLoaded", function () {
    document.body.addEventListener("click", openExternal);
  });
  window.addEventListener("click", openExternal);
})();
