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
// Every command goes through runtime.connectNative (browser.runtime in
// Firefox, chrome.runtime in Chromium). Every function takes options
// {signal, timeoutMs}: an abort or the time limit disconnects the port,
// which stops the host, and rejects with a BrantelAbortError (code ABORTED
// or TIMEOUT). Every failure is a BrantelError with a stable `code`. The
// extension needs the "nativeMessaging" permission. No dependencies, no
// build step.

export const HOST_NAME = 'com.korvane.brantel';

// The host's error texts, read from the outside in, and the code each class
// of them gets. The first rule whose pattern matches the text wins, so more
// particular rules stand first. The same texts come back as the "error" of
// a failed camera's result in "CaptureImages".
const CODE_RULES = [
  // The host does not know the command: it is older than this client, or
  // the name is wrong.
  ['NOT_SUPPORTED', /^Unknown Command$/],
  ['DEVICE_ERROR', /Timeout value invalid or not supported/],
  ['PORT_BUSY', /Serial port busy/],
  ['PORT_NOT_FOUND', /Serial port not found/],
  ['UNAUTHORIZED', /unauthorized: check authentication|username and password must be provided|invalid http response: 401\b|^invalid IPP response: client-error-(not-authenticated|not-authorized|forbidden)$/],
  ['HOST_UNREACHABLE', /^unable to connect to /],
  // A camera's "timeout" passing: curl's text while the request or the
  // body is under way, ours while the image is reduced. A time limit that
  // passes before the connection is made leaves the camera unreachable.
  ['HOST_UNREACHABLE', /^sending request to camera: (Connection time(d out|out) after|Resolving timed out after|Failed to connect to )/],
  ['TIMEOUT', /scale process timeout|timeout waiting for packet|get printers timeout|i\/o timeout|deadline exceeded|^(sending request to camera|reading camera response body|decoding JPEG data|encoding JPEG data during compression): Operation timed out after \d+ milliseconds/],
  ['BAD_REQUEST', /^sending request to camera: (no host in address$|Protocol "[^"]*" not supported)/],
  ['HOST_UNREACHABLE', /^printer communication failed: |^sending request to camera: /],
  ['PRINT_FAILED', /^print command: |^open stdin pipe: |^write document content: |^close stdin pipe: |^invalid http response: |^invalid IPP response: |^decode IPP printer response failed: |^encode ipp payload: |^create http request: |Unable to print document/],
  ['BAD_REQUEST', /^unexpected end of JSON input$|^unexpected EOF$|^EOF$|^invalid character |^json: |cannot unmarshal |^unmarshalling |^invalid scale type: |^invalid printer type$|^invalid printer address: |^invalid Host Name: |^invalid Port No: |^invalid intervalMs: |^invalid durationMs: |^no cameras configured$|^parse document content: |^Error parsing Printer Uri|^creating camera request: |^wait must be from 0 to 600 seconds$|^cups: no printer called |^invalid printer language: /],
  ['DEVICE_ERROR', /^open port: |^set read timeout: |^write open port|^write demand: |^read interrupted: |Port has been closed|Could not enumerate serial ports|^unexpected status code: |^only image\/jpeg content type|content-type header is missing|^reading camera response body: |^decoding JPEG data: |^encoding JPEG data|^parsing digest challenge: |cannot compress image|response body exceeds|^weight packet |^open printer: |^get printer: |^zpl status: |^escpos status: /],
];

// The code of a host's error text: one of the codes above, or 'UNKNOWN'.
export function errorCode(text) {
  const t = String(text ?? '');
  for (const [code, pattern] of CODE_RULES) {
    if (pattern.test(t)) return code;
  }
  return 'UNKNOWN';
}

// A command failed. `code` is stable and meant for branching:
//   host errors:   TIMEOUT, UNAUTHORIZED, PORT_BUSY, PORT_NOT_FOUND,
//                  HOST_UNREACHABLE, BAD_REQUEST, PRINT_FAILED, DEVICE_ERROR,
//                  NOT_SUPPORTED (the host does not serve the command),
//                  UNKNOWN
//   the browser's: HOST_NOT_FOUND, FORBIDDEN, HOST_EXITED, UNAVAILABLE
//   the caller's:  ABORTED (the signal), TIMEOUT (options.timeoutMs)
export class BrantelError extends Error {
  constructor(command, text, result, code) {
    super(`${command}: ${text}`);
    this.name = 'BrantelError';
    this.command = command;  // the command name the host echoed
    this.hostError = text;   // the host's "error" text, as sent
    this.result = result;    // the "responseData" sent with it (often null)
    this.code = code ?? errorCode(text);
  }
}

// The browser could not deliver the request or the reply.
export class BrantelConnectionError extends BrantelError {
  constructor(command, browserMessage, advice) {
    super(command, browserMessage, null,
          browserFailure(browserMessage)?.code ?? 'UNAVAILABLE');
    this.message = advice ? `${browserMessage} ${advice}` : browserMessage;
    this.name = 'BrantelConnectionError';
    this.hostError = null;
    this.browserMessage = browserMessage;  // the browser's own text
  }
}

// The caller gave up on the command: its signal aborted (code ABORTED) or
// options.timeoutMs passed (code TIMEOUT). The host has been stopped.
export class BrantelAbortError extends BrantelError {
  constructor(command, code, reason) {
    super(command,
          code === 'TIMEOUT' ? 'no reply within the time limit'
                             : 'the call was aborted',
          null, code);
    this.name = 'AbortError';
    this.hostError = null;
    this.reason = reason;  // the signal's reason, if any
  }
}

// This extension's ID, or a placeholder outside an extension.
function extensionId() {
  const api = globalThis.browser ?? globalThis.chrome;
  return api?.runtime?.id ?? '<extension ID>';
}

// The browsers' texts for the ways native messaging fails, with their codes
// and what the person who sees them can do about it: Chromium's
// (runtime.lastError) first, then Firefox's (the port's error).
const BROWSER_FAILURES = [
  {text: /^Specified native messaging host not found\.$/,
   code: 'HOST_NOT_FOUND',
   advice: () => 'The brantel host is not registered for this browser: run ' +
       '"brantel -i" (or "brantel -i all" as administrator) on this ' +
       'computer, then try again.'},
  {text: /^Access to the specified native messaging host is forbidden\.$/,
   code: 'FORBIDDEN',
   advice: () => 'The brantel host on this computer does not allow this ' +
       'extension: register it again naming this extension, with ' +
       `"brantel -i --allow chrome-extension://${extensionId()}/".`},
  {text: /^Native host has exited\.$/,
   code: 'HOST_EXITED',
   advice: () => 'The brantel host ended before it answered; its log file ' +
       '"korvane-scale-log.txt" in its folder may say why.'},
  {text: /^Error when communicating with the native messaging host\.$/,
   code: 'HOST_EXITED',
   advice: () => 'The brantel host sent something the browser could not ' +
       'read (a reply over 1 MiB, or not a message at all).'},
  // Firefox says the same when no registration names the host and when
  // none allows this add-on (so that add-ons cannot probe which programs
  // are installed); registering it for the add-on mends both.
  {text: /^No such native application /,
   code: 'HOST_NOT_FOUND',
   advice: () => 'The brantel host is not registered for this add-on in ' +
       `Firefox: run "brantel -i --allow-firefox ${extensionId()}" (or ` +
       `"brantel -i all --allow-firefox ${extensionId()}" as administrator) ` +
       'on this computer, then try again.'},
  // Older versions of Firefox tell the two apart.
  {text: /^This extension does not have permission to use native application /,
   code: 'FORBIDDEN',
   advice: () => 'The brantel host on this computer does not allow this ' +
       'add-on: register it again naming this add-on, with ' +
       `"brantel -i --allow-firefox ${extensionId()}".`},
  {text: /^Native application tried to send a message of \d+ bytes/,
   code: 'HOST_EXITED',
   advice: () => 'The brantel host sent a reply over 1 MiB, which Firefox ' +
       'does not take.'},
  // Firefox cannot start the program the registration names, or cannot
  // read what it sent (older versions name the missing program).
  {text: /^An unexpected error occurred$|^File at path .* does not exist, or is not executable$/,
   code: 'UNAVAILABLE',
   advice: () => 'Firefox could not start the brantel host its ' +
       'registration names, or could not read what it sent: "brantel -d" ' +
       'on this computer checks the registration.'},
];

// The entry of BROWSER_FAILURES for a browser's text, if any.
function browserFailure(message) {
  return BROWSER_FAILURES.find((f) => f.text.test(message));
}

function connectionError(command, message) {
  const text = message || 'The brantel host could not be reached.';
  return new BrantelConnectionError(command, text,
                                    browserFailure(text)?.advice());
}

function runtimeOf(options) {
  const runtime = options?.runtime ?? globalThis.browser?.runtime ??
                  globalThis.chrome?.runtime;
  if (!runtime?.connectNative) {
    throw new BrantelConnectionError(
        '', 'Native messaging is not available here.',
        'Call brantel from an extension page or service worker whose ' +
            'manifest asks for the "nativeMessaging" permission.');
  }
  return runtime;
}

// Opens a port to the host, posts `message` and hands each reply to
// onReply(reply, finish) until finish(fn, value) settles the Promise. An
// abort of options.signal, or options.timeoutMs passing, disconnects the
// port (the host then stops) and rejects with a BrantelAbortError.
function exchange(command, message, options, onReply) {
  return new Promise((resolve, reject) => {
    const runtime = runtimeOf(options);
    const signal = options.signal;
    if (signal?.aborted) {
      reject(new BrantelAbortError(command, 'ABORTED', signal.reason));
      return;
    }
    const port = runtime.connectNative(options.hostName ?? HOST_NAME);
    let settled = false;
    let timer;
    const finish = (fn, value) => {
      if (settled) return;
      settled = true;
      signal?.removeEventListener('abort', onAbort);
      clearTimeout(timer);
      try {
        port.disconnect();
      } catch (e) {
        // Already disconnected.
      }
      fn(value);
    };
    const onAbort = () => finish(
        reject, new BrantelAbortError(command, 'ABORTED', signal.reason));
    signal?.addEventListener('abort', onAbort);
    if (options.timeoutMs != null) {
      timer = setTimeout(
          () => finish(reject, new BrantelAbortError(command, 'TIMEOUT')),
          options.timeoutMs);
    }
    port.onMessage.addListener((reply) => {
      if (!settled) onReply(reply, finish, resolve, reject);
    });
    port.onDisconnect.addListener((p) => {
      const message = runtime.lastError?.message ?? p?.error?.message ??
                      'Native host has exited.';
      settled || finish(reject, connectionError(command, message));
    });
    port.postMessage(message);
  });
}

function hostError(reply) {
  const e = new BrantelError(reply.command, reply.error,
                             reply.responseData ?? null);
  if (e.code === 'NOT_SUPPORTED') e.message = notServed(reply.command);
  return e;
}

// Sends one command and settles with its result or its failure.
export function call(command, requestData, options = {}) {
  const message = requestData === undefined ? {command} : {command, requestData};
  return exchange(command, message, options, (reply, finish, resolve, reject) => {
    if (reply?.error) {
      finish(reject, hostError(reply));
    } else {
      finish(resolve, reply?.responseData ?? null);
    }
  });
}

// The IPP address of an IPP printer that "GetPrinters" listed: its host and
// port, and the resource path from its "rp=" TXT string ("ipp/print" when
// it has none).
export function printerUrl(info) {
  let host = String(info?.uri ?? '').replace(/\.$/, '');
  if (host.includes(':') && !host.startsWith('[')) host = `[${host}]`;
  const rp = (info?.additionalInfo ?? [])
                 .find((s) => /^rp=/i.test(s))?.slice(3) ?? 'ipp/print';
  const path = rp.replace(/^\/+/, '');
  const port = info?.port ? `:${info.port}` : '';
  return `ipp://${host}${port}/${path}`;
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

// "GetPrinterTypes": {types: ["IPP", "DIRECT", "RAW"]}.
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

// "WatchWeight": the scale's readings as they change. Calls
// onReading(reading) for each one: a "GetWeight" record with "stable"
// (true when it and the packet before agree within the tolerance) and
// "seq" (1, 2, ...). Resolves with the last reading when the host ends the
// stream (after options.durationMs, at most 30 minutes); rejects as any
// call does. Aborting options.signal disconnects the port: the host stops
// watching and lets go of the port at once. options.intervalMs (default
// 100, at least 20) is the shortest time between two readings.
export function watchWeight(config, onReading, options = {}) {
  const requestData = {...config};
  if (options.intervalMs != null) requestData.intervalMs = options.intervalMs;
  if (options.durationMs != null) requestData.durationMs = options.durationMs;
  let last = null;
  return exchange(
      'WatchWeight', {command: 'WatchWeight', requestData}, options,
      (reply, finish, resolve, reject) => {
        if (reply?.error) {
          finish(reject, hostError(reply));
        } else if (reply?.responseData == null) {
          finish(resolve, last);  // The duration has passed.
        } else {
          last = reply.responseData;
          try {
            onReading?.(last);
          } catch (e) {
            finish(reject, e);
          }
        }
      });
}

// "GetDebugData": what the scale sends and what the parser makes of it. A
// timeout rejects with a BrantelError whose `result` holds the data
// received so far.
export function getDebugData(config, options) {
  return call('GetDebugData', config, options);
}

// "PrintDocument": prints `document` ({config, content, name, mimeType,
// wait}); resolves with {} once the printer has taken it. With `wait`
// (seconds, 0 to 600) the host follows the job until it ends or the wait
// runs out, and resolves with {job: {id, state, reasons}}; give such a call
// no timeoutMs shorter than the wait.
export function printDocument(document, options) {
  return call('PrintDocument', document, options);
}

// "GetPrinterStatus": how the printer of `config` (a PrintDocument config)
// is: {state, reasons, severity?, message}.
export function getPrinterStatus(config, options) {
  return call('GetPrinterStatus', config, options);
}

// "CaptureImage": one snapshot, {cameraName, imageData (Base64 JPEG)}.
export function captureImage(camera, options) {
  return call('CaptureImage', camera, options);
}

// "CaptureImages": a snapshot from every camera in config.cameras, as a
// list of {cameraName, imageData?, hasError, error?} in the order they
// finished. A failed camera's "error" is the host's text for it, which
// errorCode(error) turns into a code (an older host leaves it out).
export function captureImages(config, options) {
  return call('CaptureImages', config, options);
}

// "GetPrinters": lists the printers of request.type ("IPP", "DIRECT" or
// "RAW").
// Calls onPrinter(info) for each printer as the host finds it, and resolves
// with the list of all of them once the host's final reply has come.
export function getPrinters(request, onPrinter, options = {}) {
  const printers = [];
  return exchange(
      'GetPrinters', {command: 'GetPrinters', requestData: request}, options,
      (reply, finish, resolve, reject) => {
        if (reply?.error) {
          finish(reject, hostError(reply));
        } else if (reply?.responseData == null) {
          finish(resolve, printers);  // The final reply.
        } else {
          printers.push(reply.responseData);
          try {
            onPrinter?.(reply.responseData);
          } catch (e) {
            finish(reject, e);
          }
        }
      });
}

// --- What the host serves ----------------------------------------------------

// What hosts without "GetCapabilities" serve: every version before it
// answered these commands and printer types, and nothing else.
const FIRST_COMMANDS = Object.freeze([
  'ping', 'Version', 'GetPrinterTypes', 'GetPorts', 'GetWeight',
  'GetDebugData', 'GetPrinters', 'PrintDocument', 'CaptureImage',
  'CaptureImages',
]);
const FIRST_PRINTER_TYPES = Object.freeze(['IPP', 'DIRECT']);

function notServed(command) {
  return `${command}: the brantel host on this computer does not serve ` +
         `"${command}": it is older than this page expects (install a ` +
         'newer brantel), or no version has that command.';
}

// The capabilities of each host name asked so far, as Promises.
const capabilitiesCache = new Map();

// `promise`, or a BrantelAbortError when options.signal aborts or
// options.timeoutMs passes first.
function withinLimits(command, promise, {signal, timeoutMs} = {}) {
  if (!signal && timeoutMs == null) return promise;
  return new Promise((resolve, reject) => {
    let timer;
    const onAbort = () => done(
        reject, new BrantelAbortError(command, 'ABORTED', signal.reason));
    const done = (fn, value) => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
      fn(value);
    };
    if (signal?.aborted) return onAbort();
    signal?.addEventListener('abort', onAbort);
    if (timeoutMs != null) {
      timer = setTimeout(
          () => done(reject, new BrantelAbortError(command, 'TIMEOUT')),
          timeoutMs);
    }
    promise.then((v) => done(resolve, v), (e) => done(reject, e));
  });
}

// "GetCapabilities": what the host serves, as {version, commands,
// printerTypes, platform, arch}. Asked once per host name and kept; a
// failure is not kept, and options.refresh asks again. A host older than
// the command answers for it with what every such host serves: the first
// ten commands and the types "IPP" and "DIRECT", with version, platform
// and arch null. The signal and timeoutMs end only this caller's wait.
export function capabilities(options = {}) {
  const key = options.hostName ?? HOST_NAME;
  let asked = options.refresh ? undefined : capabilitiesCache.get(key);
  if (!asked) {
    const shared = {hostName: options.hostName, runtime: options.runtime};
    asked = call('GetCapabilities', undefined, shared).catch((e) => {
      if (e.code !== 'NOT_SUPPORTED') throw e;
      return {version: null, commands: [...FIRST_COMMANDS],
              printerTypes: [...FIRST_PRINTER_TYPES], platform: null,
              arch: null};
    });
    capabilitiesCache.set(key, asked);
    asked.catch(() => {
      if (capabilitiesCache.get(key) === asked) capabilitiesCache.delete(key);
    });
  }
  return withinLimits('GetCapabilities', asked, options);
}

// Whether the host serves `command` (a name such as "GetWeight"), from
// capabilities().
export async function supports(command, options) {
  return (await capabilities(options)).commands.includes(command);
}
