// Exposes the client module and raw native messages to the tests, which
// call them through the DevTools protocol (Runtime.evaluate).
import * as brantel from './brantel.js';
import {raw, rawDisconnect, rawOpen, rawStream} from './raw.js';

self.brantel = brantel;
self.raw = raw;
self.rawStream = rawStream;
self.rawOpen = rawOpen;
self.rawDisconnect = rawDisconnect;

// Runs a client function; settles with {value} or {error: {...}} so that a
// rejection arrives whole through Runtime.evaluate. For getPrinters the
// printers handed to the callback come back too, as `seen`. Options with
// `abortAfterMs` get a signal that aborts after that many milliseconds.
self.client = async (name, ...args) => {
  const seen = [];
  const options = args[args.length - 1];
  if (options?.abortAfterMs != null) {
    const controller = new AbortController();
    setTimeout(() => controller.abort(), options.abortAfterMs);
    args[args.length - 1] = {...options, signal: controller.signal};
  }
  if (name === 'getPrinters') args[1] = (printer) => seen.push(printer);
  try {
    const value = await brantel[name](...args);
    return name === 'getPrinters' ? {value, seen} : {value};
  } catch (e) {
    return {
      error: {
        name: e.name, message: e.message, command: e.command ?? null,
        code: e.code ?? null, isBrantelError: e instanceof brantel.BrantelError,
        hostError: e.hostError ?? null, result: e.result ?? null,
        browserMessage: e.browserMessage ?? null,
      },
    };
  }
};
