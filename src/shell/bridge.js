// The page-facing script interface, injected at document start into the top frame only.
// Page -> native: one POST to the ipc scheme per invocation; the engine adds the Origin header,
// which the native side checks against the document's own origin.
// Native -> page: answers, channel messages and events arrive in ordered batches through
// __VANTORIX_IPC__.deliver, so an answer never overtakes the channel messages sent before it.
(function () {
  "use strict";
  if (window.__VANTORIX__ || window !== window.top) {
    return;
  }

  const CHANNEL_PREFIX = "vantorix-channel:";
  const pending = new Map();
  const channels = new Map();
  const eventHandlers = new Map();
  let nextInvoke = 1;
  let nextChannel = 1;
  let nextHandler = 1;

  function report(error) {
    setTimeout(function () { throw error; }, 0);
  }

  function invoke(command, args) {
    if (args === undefined) {
      args = {};
    }
    return new Promise(function (resolve, reject) {
      if (typeof command !== "string" || command.length === 0) {
        reject("invoke needs a command name");
        return;
      }
      let body;
      try {
        body = JSON.stringify(args);
      } catch (error) {
        reject("Invalid invocation arguments: " + String(error));
        return;
      }
      const id = nextInvoke++;
      pending.set(id, { resolve: resolve, reject: reject });
      fetch("ipc://localhost/" + encodeURIComponent(command), {
        method: "POST",
        headers: { "Content-Type": "application/json", "Vantorix-Invoke": String(id) },
        body: body,
      }).then(function (response) {
        if (response.ok) {
          return undefined;
        }
        return response.text().then(function (text) {
          const entry = pending.get(id);
          if (entry) {
            pending.delete(id);
            let value = text;
            try { value = JSON.parse(text); } catch (_) { /* plain text */ }
            entry.reject(value);
          }
        });
      }, function (error) {
        const entry = pending.get(id);
        if (entry) {
          pending.delete(id);
          entry.reject("Desktop bridge request failed: " + String(error));
        }
      });
    });
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === "function" ? onmessage : function () {};
      channels.set(this.id, this);
    }
    toJSON() {
      return CHANNEL_PREFIX + this.id;
    }
    toString() {
      return CHANNEL_PREFIX + this.id;
    }
  }

  function listen(event, handler) {
    if (typeof handler !== "function") {
      return Promise.reject("listen needs a handler function");
    }
    const handlerId = nextHandler++;
    eventHandlers.set(handlerId, { event: String(event), handler: handler });
    return invoke("plugin:event|listen", { event: String(event), handler: handlerId }).then(function () {
      return function unlisten() {
        if (eventHandlers.delete(handlerId)) {
          return invoke("plugin:event|unlisten", { event: String(event), eventId: handlerId });
        }
        return Promise.resolve();
      };
    }, function (error) {
      eventHandlers.delete(handlerId);
      throw error;
    });
  }

  // Text parts of large answers, by invocation id, until the last part arrives.
  const answerParts = new Map();

  function settle(id, ok, value) {
    const waiter = pending.get(id);
    if (waiter) {
      pending.delete(id);
      if (ok) {
        waiter.resolve(value);
      } else {
        waiter.reject(value);
      }
    }
  }

  // Entries: [0, invokeId, ok, value] answers; [1, channelId, message] channel messages;
  // [2, event, payload] events; a large answer as [3, invokeId, textPart]... then
  // [4, invokeId, ok, lastTextPart], whose joined text is the answer's JSON.
  function deliver(batch) {
    for (let i = 0; i < batch.length; i++) {
      const entry = batch[i];
      try {
        if (entry[0] === 3) {
          let parts = answerParts.get(entry[1]);
          if (!parts) {
            parts = [];
            answerParts.set(entry[1], parts);
          }
          parts.push(entry[2]);
        } else if (entry[0] === 4) {
          const parts = answerParts.get(entry[1]) || [];
          answerParts.delete(entry[1]);
          parts.push(entry[3]);
          let value;
          try {
            value = JSON.parse(parts.join(""));
          } catch (error) {
            settle(entry[1], false, "Desktop answer could not be read: " + String(error));
            continue;
          }
          settle(entry[1], entry[2], value);
        } else if (entry[0] === 0) {
          const waiter = pending.get(entry[1]);
          if (waiter) {
            pending.delete(entry[1]);
            if (entry[2]) {
              waiter.resolve(entry[3]);
            } else {
              waiter.reject(entry[3]);
            }
          }
        } else if (entry[0] === 1) {
          const channel = channels.get(entry[1]);
          if (channel && typeof channel.onmessage === "function") {
            channel.onmessage(entry[2]);
          }
        } else if (entry[0] === 2) {
          eventHandlers.forEach(function (listener, handlerId) {
            if (listener.event === entry[1]) {
              try {
                listener.handler({ event: entry[1], id: handlerId, payload: entry[2] });
              } catch (error) {
                report(error);
              }
            }
          });
        }
      } catch (error) {
        report(error);
      }
    }
  }

  Object.defineProperty(window, "__VANTORIX_IPC__", {
    value: Object.freeze({ deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  Object.defineProperty(window, "__VANTORIX__", {
    value: Object.freeze({ invoke: invoke, Channel: Channel, listen: listen }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
