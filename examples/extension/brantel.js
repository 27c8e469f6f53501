// The brantel device bridge, for extension service workers and pages.
//
// One function per command. Each sends one request to the native host
// "com.korvane.brantel" and returns a Promise of the command's result
// record (the reply's "responseData"):
//
//   import * as brantel from './brantel.js';
//   const weight = await brantel.getWeight({type: 'IP', hostname: '10.0.0.5',
//                                           portNo: 5555});
//
// A reply that carries an "error" text rejects with a BrantelError that
// keeps the command, the text and any result sent with it. When the
// browser cannot reach the host at all (not installed, not allowed for this
// extension, ended without a reply) the Promise rejects with a
// BrantelConnectionError whose message says what to do.
//
// getPrinters uses chrome.runtime.connectNative, because the host answers
// it with one message per printer and then a final one; every other command
// uses chrome.runtime.sendNativeMessage. The extension needs the
// "nativeMessaging" permission. No dependencies, no build step.

export const HOST_NAME = 'com.korvane.brantel';

// The host answered with an "error" text.
export class BrantelError extends Error {
  constructor(command, text, result) {
    super(`${command}: ${text}`);
    this.name = 'BrantelError';
    this.command = command;  // the command name the host echoed
    this.hostError = text;   // the host's "error" text, as sent
    this.result = result;    // the "responseData" sent with it (often null)
  }
}

// The browser could not deliver the request or the reply.
export class BrantelConnectionError extends Error {
  constructor(command, browserMessage, advice) {
    super(advice ? `${browserMessage} ${advice}` : browserMessage);
    this.name = 'BrantelConnectionError';
    this.command = command;
    this.browserMessage = browserMessage;  // the browser's own text
  }
}

// The browser's texts for the ways native messaging fails, with what the
// person who sees them can do about it.
const ADVICE = new Map([
  ['Specified native messaging host not found.',
   'The brantel host is not registered for this browser: run "brantel -i" ' +
       '(or "brantel -i all" as administrator) on this computer, then try ' +
       'again.'],
  ['Access to the specified native messaging host is forbidden.',
   'The brantel host on this computer does not allow this extension: it ' +
       'must be built for this extension\'s ID (BRANTEL_ALLOWED_ORIGIN) and ' +
       'registered again.'],
  ['Native host has exited.',
   'The brantel host ended before it answered; its log file ' +
       '"korvane-scale-log.txt" in its folder may say why.'],
  ['Error when communicating with the native messaging host.',
   'The brantel host sent something the browser could not read (a reply ' +
       'over 1 MiB, or not a message at all).'],
]);

function connectionError(command, message) {
  const text = message || 'The brantel host could not be reached.';
  return new BrantelConnectionError(command, text, ADVICE.get(text));
}

function runtimeOf(options) {
  const runtime = options?.runtime ?? globalThis.chrome?.runtime;
  if (!runtime?.sendNativeMessage) {
    throw new BrantelConnectionError(
        '', 'Native messaging is not available here.',
        'Call brantel from an extension page or service worker whose ' +
            'manifest asks for the "nativeMessaging" permission.');
  }
  return runtime;
}

// Sends one command and settles with its result or its failure.
export function call(command, requestData, options = {}) {
  return new Promise((resolve, reject) => {
    const runtime = runtimeOf(options);
    const message = requestData === undefined ? {command}
                                              : {command, requestData};
    runtime.sendNativeMessage(
        options.hostName ?? HOST_NAME, message, (reply) => {
          const failure = runtime.lastError;
          if (failure || reply === undefined) {
            reject(connectionError(command, failure?.message));
          } else if (reply?.error) {
            reject(new BrantelError(reply.command, reply.error,
                                    reply.responseData ?? null));
          } else {
            resolve(reply?.responseData ?? null);
          }
        });
  });
}

// "ping": resolves with "pong".
export function ping(options) {
  return call('ping', undefined, options);
}

// "Version": the host's description (name, description, path, type,
// allowed_origins).
export function version(options) {
  return call('Version', undefined, options);
}

// "GetPrinterTypes": {types: ["IPP", "DIRECT"]}.
export function getPrinterTypes(options) {
  return call('GetPrinterTypes', undefined, options);
}

// "GetPorts": the ports a scale of request.type ("SERIAL" or "IP") can be
// on, as {ports: [...]}.
export function getPorts(request, options) {
  return call('GetPorts', request, options);
}

// "GetWeight": a weighing with the scale configuration `config`; resolves
// with the weight record, also when the scale never settled (then "weight"
// is null and "weightError" says why).
export function getWeight(config, options) {
  return call('GetWeight', config, options);
}

// "GetDebugData": what the scale sends and what the parser makes of it. A
// timeout rejects with a BrantelError whose `result` holds the data
// received so far.
export function getDebugData(config, options) {
  return call('GetDebugData', config, options);
}

// "PrintDocument": prints `document` ({config, content, name, mimeType});
// resolves with {} once printed.
export function printDocument(document, options) {
  return call('PrintDocument', document, options);
}

// "CaptureImage": one snapshot, {cameraName, imageData (Base64 JPEG)}.
export function captureImage(camera, options) {
  return call('CaptureImage', camera, options);
}

// "CaptureImages": a snapshot from every camera in config.cameras, as a
// list of {cameraName, imageData?, hasError} in the order they finished.
export function captureImages(config, options) {
  return call('CaptureImages', config, options);
}

// "GetPrinters": lists the printers of request.type ("IPP" or "DIRECT").
// Calls onPrinter(info) for each printer as the host finds it, and resolves
// with the list of all of them once the host's final reply has come. An
// AbortSignal in options.signal ends the listing early: the host is
// stopped and the Promise rejects with the signal's reason.
export function getPrinters(request, onPrinter, options = {}) {
  return new Promise((resolve, reject) => {
    const runtime = runtimeOf(options);
    if (!runtime.connectNative) {
      throw new BrantelConnectionError(
          'GetPrinters', 'connectNative is not available here.');
    }
    const signal = options.signal;
    if (signal?.aborted) {
      reject(signal.reason);
      return;
    }
    const port = runtime.connectNative(options.hostName ?? HOST_NAME);
    const printers = [];
    let settled = false;
    const settle = (fn, value) => {
      if (settled) return;
      settled = true;
      signal?.removeEventListener('abort', onAbort);
      fn(value);
    };
    const onAbort = () => {
      port.disconnect();
      settle(reject, signal.reason);
    };
    signal?.addEventListener('abort', onAbort);

    port.onMessage.addListener((reply) => {
      if (settled) return;
      if (reply?.error) {
        port.disconnect();
        settle(reject, new BrantelError(reply.command, reply.error,
                                        reply.responseData ?? null));
      } else if (reply?.responseData == null) {
        // The final reply: the listing is over.
        port.disconnect();
        settle(resolve, printers);
      } else {
        printers.push(reply.responseData);
        try {
          onPrinter?.(reply.responseData);
        } catch (e) {
          port.disconnect();
          settle(reject, e);
        }
      }
    });
    port.onDisconnect.addListener(() => {
      const message = runtime.lastError?.message ??
                      'Native host has exited.';
      settle(reject, connectionError('GetPrinters', message));
    });
    port.postMessage({command: 'GetPrinters', requestData: request});
  });
}
