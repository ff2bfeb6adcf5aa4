// @ts-check
// Injected by the window shell at document start into each of our pages (never
// imported by the bundle). The shell writes the page channel's key into KEY; only
// messages that carry it run a command.
(function () {
  "use strict";
  if (window.__STEMCARD__) return;
  var KEY = "__CHANNEL_KEY__";
  var channel = window.webkit.messageHandlers.stemcard;

  /**
   * @param {string} cmd
   * @param {unknown} [args]
   * @returns {Promise<unknown>}
   */
  function invoke(cmd, args) {
    var msg;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      msg = { key: KEY, cmd: String(cmd), bytes: true };
    } else {
      msg = { key: KEY, cmd: String(cmd), args: args === undefined ? {} : args };
    }
    return channel.postMessage(JSON.stringify(msg)).then(function (text) {
      var env = JSON.parse(text);
      if (env.ok) return env.value;
      throw env.error;
    });
  }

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
