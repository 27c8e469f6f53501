// Makes the calls the test hands out (see tests/browser/firefox.py): asks
// for one at TASKS/next, posts what came of it to TASKS/result.

function send(host, message) {
  return browser.runtime.sendNativeMessage(host, message).then(
      (reply) => ({reply}), (error) => ({error: String(error.message)}));
}

// Every message until the host disconnects, and the disconnection's text.
function stream(host, message) {
  return new Promise((resolve) => {
    const replies = [];
    const port = browser.runtime.connectNative(host);
    port.onMessage.addListener((reply) => replies.push(reply));
    port.onDisconnect.addListener((p) => {
      resolve({replies, disconnect: p.error ? String(p.error.message) : null});
    });
    port.postMessage(message);
  });
}

// A stream's messages until one is stable at `weight` after at least three
// different weights, then disconnects (or gives up after 30 s):
// {replies, disconnect}, disconnect null when the add-on closed the port.
function watch(host, message, weight) {
  return new Promise((resolve) => {
    const replies = [];
    const port = browser.runtime.connectNative(host);
    const done = (disconnect) => {
      clearTimeout(timer);
      resolve({replies, disconnect});
    };
    const timer = setTimeout(() => {
      port.disconnect();
      done('no stable weight within 30 s');
    }, 30000);
    port.onMessage.addListener((reply) => {
      replies.push(reply);
      const r = reply.responseData;
      const weights = new Set(replies.map((x) => x.responseData?.weight));
      if (r?.stable && r.weight === weight && weights.size >= 3) {
        port.disconnect();
        done(null);
      }
    });
    port.onDisconnect.addListener((p) => {
      done(p.error ? String(p.error.message) : 'the host ended the stream');
    });
    port.postMessage(message);
  });
}

// A function of the client module (clients/js/brantel.js, copied in by the
// test): {value} or {error: {...}}.
async function client(fn, args) {
  const brantel = await import('./brantel.js');
  try {
    return {value: await brantel[fn](...args)};
  } catch (e) {
    return {
      error: {
        name: e.name, message: e.message, code: e.code ?? null,
        hostError: e.hostError ?? null,
        browserMessage: e.browserMessage ?? null,
      },
    };
  }
}

async function serve() {
  for (;;) {
    let task;
    try {
      const r = await fetch(`${TASKS}/next`);
      if (r.status !== 200) continue;
      task = await r.json();
    } catch (e) {
      await new Promise((wake) => setTimeout(wake, 200));
      continue;
    }
    let result;
    if (task.kind === "client") {
      result = await client(task.fn, task.args);
    } else if (task.kind === "watch") {
      result = await watch(task.host, task.message, task.weight);
    } else {
      const run = task.kind === "stream" ? stream : send;
      result = await run(task.host, task.message);
    }
    await fetch(`${TASKS}/result`, {method: "POST",
                                    body: JSON.stringify(result)});
  }
}

serve();
