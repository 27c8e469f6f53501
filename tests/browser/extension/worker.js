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
// printers handed to the callback come back too, as `seen`.
self.client = async (name, ...args) => {
  const seen = [];
  if (name === 'getPrinters') args[1] = (printer) => seen.push(printer);
  try {
    const value = await brantel[name](...args);
    return name === 'getPrinters' ? {value, seen} : {value};
  } catch (e) {
    return {
      error: {
        name: e.name, message: e.message, command: e.command ?? null,
        hostError: e.hostError ?? null, result: e.result ?? null,
        browserMessage: e.browserMessage ?? null,
      },
    };
  }
};
