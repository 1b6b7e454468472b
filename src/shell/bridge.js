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
  // The page may replace the global later; answers are read with the original.
  const parseJSON = JSON.parse;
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

  function fail(failures, what) {
    failures[failures.length] = what;
  }

  function readable(name) {
    const text = String(name);
    return JSON.stringify(text.length > 80 ? text.slice(0, 80) + "…" : text);
  }

  // Entries: [0, invokeId, ok, value] answers; [1, channelId, message] channel messages;
  // [2, event, payload] events. A value that could not go into the script as it is (too deep,
  // or not valid text) comes as JSON text, parsed here by itself so that it fails alone:
  // [5, invokeId, ok, json], [6, channelId, json], [7, event, json]. A large answer comes as
  // [3, invokeId, textPart]... then [4, invokeId, ok, lastTextPart], whose joined text is its
  // JSON. What could not be run is added to failures, which the desktop logs.
  function runEntry(entry, failures) {
    const kind = entry[0];
    if (kind === 3) {
      let parts = answerParts.get(entry[1]);
      if (!parts) {
        parts = [];
        answerParts.set(entry[1], parts);
      }
      parts.push(entry[2]);
      return;
    }
    let value = kind === 0 || kind === 4 || kind === 5 ? entry[3] : entry[2];
    if (kind === 4) {
      const parts = answerParts.get(entry[1]) || [];
      answerParts.delete(entry[1]);
      parts.push(value);
      value = parts.join("");
    }
    if (kind === 1 || kind === 6) {
      const channel = channels.get(entry[1]);
      if (!channel || typeof channel.onmessage !== "function") {
        return;
      }
    }
    if (kind >= 4) {
      try {
        value = parseJSON(value);
      } catch (error) {
        fail(failures, describe(entry) + " (" + String(error) + ")");
        if (kind === 4 || kind === 5) {
          settle(entry[1], false, "Desktop answer could not be read: " + String(error));
        }
        return;
      }
    }
    if (kind === 0 || kind === 4 || kind === 5) {
      settle(entry[1], entry[2], value);
    } else if (kind === 1 || kind === 6) {
      try {
        channels.get(entry[1]).onmessage(value);
      } catch (error) {
        report(error);
      }
    } else if (kind === 2 || kind === 7) {
      eventHandlers.forEach(function (listener, handlerId) {
        if (listener.event === entry[1]) {
          try {
            listener.handler({ event: entry[1], id: handlerId, payload: value });
          } catch (error) {
            report(error);
          }
        }
      });
    }
  }

  // What an entry is, for the desktop's log.
  function describe(entry) {
    const kind = entry && entry[0];
    if (kind === 0 || kind === 4 || kind === 5) {
      return "the answer to invocation " + entry[1];
    } else if (kind === 3) {
      return "a part of the answer to invocation " + entry[1];
    } else if (kind === 1 || kind === 6) {
      return "a message to channel " + entry[1];
    } else if (kind === 2 || kind === 7) {
      return "the event " + readable(entry[1]);
    }
    return "an entry of kind " + String(kind);
  }

  function run(entries, failures) {
    for (let i = 0; i < entries.length; i++) {
      try {
        runEntry(entries[i], failures);
      } catch (error) {
        fail(failures, describe(entries[i]) + " (" + String(error) + ")");
        const entry = entries[i];
        if (entry && (entry[0] === 0 || entry[0] === 4 || entry[0] === 5)) {
          try {
            settle(entry[1], false, "Desktop answer could not be delivered: " + String(error));
          } catch (_) { /* the page broke what settling needs */ }
        }
      }
    }
  }

  // Batches are numbered; the page runs them in that order. A batch whose script the engine could
  // not run is sent again entry by entry (retry), then closed (retry with null); batches after it
  // wait here meanwhile. A batch counts as taken before its first entry runs, so a script that
  // fails after that is never run twice. A new document starts from the first number it sees.
  let nextBatch = 0;
  const heldBatches = new Map();

  function release(failures) {
    while (heldBatches.has(nextBatch)) {
      const entries = heldBatches.get(nextBatch);
      heldBatches.delete(nextBatch);
      nextBatch++;
      run(entries, failures);
    }
  }

  // The report for the desktop's log: undefined when everything ran.
  function summary(failures) {
    let text;
    for (let i = 0; i < failures.length; i++) {
      text = text === undefined ? failures[i] : text + "\n" + failures[i];
    }
    return text;
  }

  function deliver(sequence, entries) {
    const failures = [];
    try {
      if (nextBatch === 0) {
        nextBatch = sequence;
      }
      if (sequence > nextBatch) {
        heldBatches.set(sequence, entries);
      } else if (sequence === nextBatch) {
        nextBatch++;
        run(entries, failures);
        release(failures);
      }
    } catch (error) {
      fail(failures, "a batch (" + String(error) + ")");
    }
    return summary(failures);
  }

  function retry(sequence, entries) {
    const failures = [];
    try {
      if (nextBatch === 0) {
        nextBatch = sequence;
      }
      if (sequence === nextBatch) {
        if (entries) {
          run(entries, failures);
        } else {
          nextBatch++;
          release(failures);
        }
      }
    } catch (error) {
      fail(failures, "a resent entry (" + String(error) + ")");
    }
    return summary(failures);
  }

  // The same, with the entries as JSON text: the desktop passes them as an argument of a call
  // whose text never changes, so the engine parses data instead of compiling a script per batch.
  // Text that does not parse throws, and the desktop sends the batch again entry by entry.
  function deliverText(sequence, text) {
    return deliver(sequence, parseJSON(text));
  }

  function retryText(sequence, text) {
    return retry(sequence, parseJSON(text));
  }

  Object.defineProperty(window, "__VANTORIX_IPC__", {
    value: Object.freeze({ deliver: deliver, retry: retry, deliverText: deliverText, retryText: retryText }),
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
