// Opens the example page when the toolbar button is clicked, and relays the
// device calls of web pages on this computer (examples/web-page) to the
// brantel host.
import * as brantel from './brantel.js';

chrome.action.onClicked.addListener(() => {
  chrome.tabs.create({url: chrome.runtime.getURL('page.html')});
});

// The one origin whose pages may use the devices: the example web page,
// served on this computer at a port named here. The manifest's
// "externally_connectable" names the same, so only it can connect; the
// check here keeps the two in step. An extension of your own names its web
// app's HTTPS origin instead, such as 'https://app.example.com'. Never
// "any port of localhost": any program on the computer can serve a page
// there.
const PAGE_ORIGINS = new Set(['http://127.0.0.1:8000']);

// What a page may ask for: the client functions, by name.
const RELAYED = new Set([
  'ping', 'version', 'getPrinterTypes', 'getPorts', 'getWeight',
  'getDebugData', 'printDocument', 'captureImage', 'captureImages',
  'getPrinters', 'getPrinterStatus', 'capabilities', 'watchWeight',
]);

// One port per call: the page posts {fn, args, timeoutMs?} and gets
// {printer} for each printer found (getPrinters) or {reading} for each
// reading of a scale (watchWeight), then {value} or
// {error: {code, message}}. The page disconnecting (or closing) aborts the
// call, which stops the host. The host is always the one the client names
// (brantel.HOST_NAME): nothing the page sends chooses which program runs.
// Of the page's watchWeight options, only the two times: the host and the
// rest of the call's options stay the relay's own.
function watchTimes(given) {
  const times = {};
  for (const key of ['intervalMs', 'durationMs']) {
    if (Number.isFinite(given?.[key])) times[key] = given[key];
  }
  return times;
}

chrome.runtime.onConnectExternal.addListener((port) => {
  const origin = port.sender?.origin ?? '';
  if (!PAGE_ORIGINS.has(origin)) {
    port.disconnect();
    return;
  }
  const controller = new AbortController();
  port.onDisconnect.addListener(() => controller.abort());
  port.onMessage.addListener(async (request) => {
    const {fn, args, timeoutMs} = request ?? {};
    const options = {signal: controller.signal,
                     timeoutMs: Number.isFinite(timeoutMs) ? timeoutMs : null};
    let reply;
    try {
      if (!RELAYED.has(fn)) {
        throw Object.assign(new Error(`not relayed: ${fn}`),
                            {code: 'BAD_REQUEST'});
      }
      // The page gives the request records; the options are the relay's.
      const given = Array.isArray(args) ? args : [];
      const call = fn === 'getPrinters' ?
          brantel.getPrinters(given[0],
                              (printer) => port.postMessage({printer}),
                              options) :
          fn === 'watchWeight' ?
          brantel.watchWeight(given[0],
                              (reading) => port.postMessage({reading}),
                              {...options, ...watchTimes(given[1])}) :
          brantel[fn](...given.slice(0, Math.max(0, brantel[fn].length - 1)),
                      options);
      reply = {value: await call};
    } catch (e) {
      reply = {error: {code: e.code ?? 'UNKNOWN', message: e.message}};
    }
    if (!controller.signal.aborted) {
      port.postMessage(reply);
      port.disconnect();
    }
  });
});
