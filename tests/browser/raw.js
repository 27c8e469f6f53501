// Native messages without the client module: what the browser delivers.

// One message with sendNativeMessage: {reply} or {error: lastError text}.
export function raw(host, message) {
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(host, message, (reply) => {
      const failure = chrome.runtime.lastError;
      resolve(failure ? {error: failure.message} : {reply});
    });
  });
}

// One message through connectNative: every message the host sends until it
// disconnects, with the time each arrived (ms after the request was posted),
// and the text of the disconnection.
export function rawStream(host, message) {
  return new Promise((resolve) => {
    const start = performance.now();
    const replies = [];
    const port = chrome.runtime.connectNative(host);
    port.onMessage.addListener((reply) => {
      replies.push({reply, at: performance.now() - start});
    });
    port.onDisconnect.addListener(() => {
      resolve({replies, disconnect: chrome.runtime.lastError?.message ?? null});
    });
    port.postMessage(message);
  });
}

// A port opened with connectNative and one message posted on it, held
// until rawDisconnect closes it from the extension's side.
let heldPort = null;

export function rawOpen(host, message) {
  heldPort = chrome.runtime.connectNative(host);
  heldPort.postMessage(message);
  return true;
}

export function rawDisconnect() {
  heldPort?.disconnect();
  heldPort = null;
  return true;
}
