// Opens the example page when the toolbar button is clicked, and relays the
// device calls of web pages on this computer (examples/web-page) to the
// brantel host.
import * as brantel from './brantel.js';

chrome.action.onClicked.addListener(() => {
  chrome.tabs.create({url: chrome.runtime.getURL('page.html')});
});

// The pages allowed to use the devices: served from this computer, on any
// port. The manifest's "externally_connectable" lets only these connect;
// the check here keeps the two in step.
const PAGE_ORIGINS = [/^http:\/\/localhost(:\d+)?$/,
                      /^http:\/\/127\.0\.0\.1(:\d+)?$/];

// What a page may ask for: the client functions, by name.
const RELAYED = new Set([
  'ping', 'version', 'getPrinterTypes', 'getPorts', 'getWeight',
  'getDebugData', 'printDocument', 'captureImage', 'captureImages',
  'getPrinters', 'watchWeight',
]);

// One port per call: the page posts {fn, args, hostName?, timeoutMs?} and
// gets {printer} for each printer found (getPrinters) or {reading} for
// each reading of a scale (watchWeight), then {value} or
// {error: {code, message}}. The page disconnecting (or closing) aborts the
// call, which stops the host.
chrome.runtime.onConnectExternal.addListener((port) => {
  const origin = port.sender?.origin ?? '';
  if (!PAGE_ORIGINS.some((re) => re.test(origin))) {
    port.disconnect();
    return;
  }
  const controller = new AbortController();
  port.onDisconnect.addListener(() => controller.abort());
  port.onMessage.addListener(async (request) => {
    const {fn, args = [], hostName, timeoutMs} = request ?? {};
    const options = {signal: controller.signal, timeoutMs};
    if (hostName) options.hostName = hostName;
    let reply;
    try {
      if (!RELAYED.has(fn)) {
        throw Object.assign(new Error(`not relayed: ${fn}`),
                            {code: 'BAD_REQUEST'});
      }
      const call = fn === 'getPrinters' ?
          brantel.getPrinters(args[0],
                              (printer) => port.postMessage({printer}),
                              options) :
          fn === 'watchWeight' ?
          brantel.watchWeight(args[0],
                              (reading) => port.postMessage({reading}),
                              {...options, ...args[1]}) :
          brantel[fn](...args.slice(0, brantel[fn].length - 1), options);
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
