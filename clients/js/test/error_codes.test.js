// The code the client gives every error text the host sends, and the
// client's own behaviour with a fake runtime. Run with `node --test test`.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import * as brantel from '../brantel.js';

// Every error text the host can put in a reply, as it reaches the browser,
// with the code an integrator branches on.
const HOST_TEXTS = [
  // A command the host does not serve (an older host).
  ['Unknown Command', 'NOT_SUPPORTED'],
  // Requests the host cannot take.
  ['Unknown Command: x', 'UNKNOWN'],
  ['unexpected end of JSON input', 'BAD_REQUEST'],
  ['unexpected EOF', 'BAD_REQUEST'],
  ['EOF', 'BAD_REQUEST'],
  ['invalid character \'a\' looking for beginning of value', 'BAD_REQUEST'],
  ['json: cannot unmarshal string into Go struct field Config.portNo of type int', 'BAD_REQUEST'],
  ['unmarshalling scale config: cannot unmarshal array into value of type Config', 'BAD_REQUEST'],
  ['invalid scale type: ip', 'BAD_REQUEST'],
  ['invalid printer type', 'BAD_REQUEST'],
  ['wait must be from 0 to 600 seconds', 'BAD_REQUEST'],
  ['cups: no printer called "Office"', 'BAD_REQUEST'],
  ['open printer: The printer name is invalid.', 'DEVICE_ERROR'],
  ['invalid printer language: EPL', 'BAD_REQUEST'],
  ['zpl status: no answer within 5 s', 'DEVICE_ERROR'],
  ['escpos status: garbled byte 1', 'DEVICE_ERROR'],
  ['invalid printer address: no host in address', 'BAD_REQUEST'],
  ['printer communication failed: the printer took 0 of 9 bytes and then nothing for 40 s', 'HOST_UNREACHABLE'],
  ['invalid Host Name: <nil>', 'BAD_REQUEST'],
  ['invalid Host Name: ', 'BAD_REQUEST'],
  ['invalid Port No: 0', 'BAD_REQUEST'],
  ['invalid intervalMs: 5, must be from 20 to 60000', 'BAD_REQUEST'],
  ['invalid durationMs: 0, must be from 1 to 1800000', 'BAD_REQUEST'],
  ['no cameras configured', 'BAD_REQUEST'],
  ['parse document content: illegal base64 data at input byte 4', 'BAD_REQUEST'],
  ['Error parsing Printer Uri: parse "ipp://a b": invalid character " " in host name', 'BAD_REQUEST'],
  ['creating camera request: parse "::": missing protocol scheme', 'BAD_REQUEST'],
  // Serial ports.
  ['open port: Serial port busy', 'PORT_BUSY'],
  ['open port: Serial port busy: Access is denied.', 'PORT_BUSY'],
  ['open port: Serial port not found', 'PORT_NOT_FOUND'],
  ['open port: Serial port not found: The system cannot find the file specified.', 'PORT_NOT_FOUND'],
  ['open port: Invalid serial port', 'DEVICE_ERROR'],
  ['set read timeout: Timeout value invalid or not supported', 'DEVICE_ERROR'],
  ['write open port: Port has been closed', 'DEVICE_ERROR'],
  ['write demand: Port has been closed', 'DEVICE_ERROR'],
  ['Could not enumerate serial ports', 'DEVICE_ERROR'],
  ['Could not enumerate serial ports: Access is denied.', 'DEVICE_ERROR'],
  // TCP scales.
  ['unable to connect to 10.0.0.5:5555: dial tcp 10.0.0.5:5555: connect: connection refused', 'HOST_UNREACHABLE'],
  ['unable to connect to scale.invalid:5555: dial tcp: lookup scale.invalid: no such host', 'HOST_UNREACHABLE'],
  ['unable to connect to 10.0.0.5:5555: dial tcp 10.0.0.5:5555: i/o timeout', 'HOST_UNREACHABLE'],
  ['write open port string: write tcp 127.0.0.1:4->127.0.0.1:5: broken pipe', 'DEVICE_ERROR'],
  ['write demand: write tcp 127.0.0.1:4->127.0.0.1:5: broken pipe', 'DEVICE_ERROR'],
  ['timeout waiting for packet', 'TIMEOUT'],
  ['scale process timeout', 'TIMEOUT'],
  ['cancelled by user interrupt', 'UNKNOWN'],
  // Printers.
  ['get printers timeout', 'TIMEOUT'],
  ['printer communication failed: Post "http://10.0.0.9:631/ipp/print": dial tcp 10.0.0.9:631: connect: connection refused', 'HOST_UNREACHABLE'],
  ['invalid http response: 401 Unauthorized', 'UNAUTHORIZED'],
  ['invalid http response: 404 Not Found', 'PRINT_FAILED'],
  ['invalid IPP response: 0x0421', 'PRINT_FAILED'],
  ['invalid IPP response: client-error-not-authorized', 'UNAUTHORIZED'],
  ['invalid IPP response: client-error-not-authenticated', 'UNAUTHORIZED'],
  ['invalid IPP response: client-error-document-format-not-supported', 'PRINT_FAILED'],
  ['invalid IPP response: successful-ok-ignored-or-substituted-attributes', 'PRINT_FAILED'],
  ['decode IPP printer response failed: unexpected EOF', 'PRINT_FAILED'],
  ['encode ipp payload: short write', 'PRINT_FAILED'],
  ['create http request: parse ":": missing protocol scheme', 'PRINT_FAILED'],
  ['print command: exit status 1: Printer not found', 'PRINT_FAILED'],
  ['print command: exec: "kivrel.exe": file does not exist', 'PRINT_FAILED'],
  ['open stdin pipe: pipe: too many open files', 'PRINT_FAILED'],
  ['write document content: write |1: broken pipe', 'PRINT_FAILED'],
  ['close stdin pipe: close |1: file already closed', 'PRINT_FAILED'],
  // Cameras: the "error" of CaptureImage, and of a failed camera's result
  // in CaptureImages. tests/browser/test_client_package.py has the host
  // itself send these, against cameras that fail in each way.
  ['sending request to camera: Operation timed out after 1000 milliseconds with 0 bytes received', 'TIMEOUT'],
  ['reading camera response body: Operation timed out after 1001 milliseconds with 0 out of 629 bytes received', 'TIMEOUT'],
  ['decoding JPEG data: Operation timed out after 2000 milliseconds', 'TIMEOUT'],
  ['encoding JPEG data during compression: Operation timed out after 2000 milliseconds', 'TIMEOUT'],
  ['sending request to camera: Connection timed out after 1000 milliseconds', 'HOST_UNREACHABLE'],
  ['sending request to camera: Connection timeout after 1001 ms', 'HOST_UNREACHABLE'],
  ['sending request to camera: Resolving timed out after 1000 milliseconds', 'HOST_UNREACHABLE'],
  ['sending request to camera: Failed to connect to 10.0.0.7 port 80 after 1000 ms: Timeout was reached', 'HOST_UNREACHABLE'],
  ['sending request to camera: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server', 'HOST_UNREACHABLE'],
  ['sending request to camera: Could not resolve host: camera.invalid', 'HOST_UNREACHABLE'],
  ['sending request to camera: no host in address', 'BAD_REQUEST'],
  ['sending request to camera: Protocol "ftp" not supported or disabled in libcurl', 'BAD_REQUEST'],
  ['creating camera request: invalid control character in URL', 'BAD_REQUEST'],
  ['creating camera request: Malformed input to a URL function', 'BAD_REQUEST'],
  ['unauthorized: check authentication type, username, and password for camera', 'UNAUTHORIZED'],
  ['username and password must be provided when camera requires authentication', 'UNAUTHORIZED'],
  ['unexpected status code: 500', 'DEVICE_ERROR'],
  ['only image/jpeg content type is supported, got: text/html', 'DEVICE_ERROR'],
  ['content-type header is missing in response', 'DEVICE_ERROR'],
  ['reading camera response body: transfer closed with 315 bytes remaining to read', 'DEVICE_ERROR'],
  ['reading camera response body: response body exceeds the limit of 67108864 bytes', 'DEVICE_ERROR'],
  ['parsing digest challenge: unterminated quoted string', 'DEVICE_ERROR'],
  ['decoding JPEG data: progressive JPEG image has more than 100 scans', 'DEVICE_ERROR'],
  ['cannot compress image below 262144 bytes', 'DEVICE_ERROR'],
  // Anything else.
  ['out of memory', 'UNKNOWN'],
  ['', 'UNKNOWN'],
];

test('every host error text maps to its code', () => {
  for (const [text, code] of HOST_TEXTS) {
    assert.equal(brantel.errorCode(text), code, text);
    assert.equal(new brantel.BrantelError('X', text, null).code, code, text);
  }
});

// A runtime whose ports answer with `replies`, or end with `lastError`.
function fakeRuntime({replies = [], lastError, hold = false} = {}) {
  const state = {posted: [], disconnected: 0, runtime: null};
  state.runtime = {
    lastError: undefined,
    connectNative(name) {
      state.name = name;
      const onMessage = [], onDisconnect = [];
      const port = {
        postMessage(m) {
          state.posted.push(m);
          if (hold) return;
          queueMicrotask(() => {
            for (const r of replies) onMessage.forEach((f) => f(r));
            if (lastError) {
              state.runtime.lastError = {message: lastError};
              onDisconnect.forEach((f) => f(port));
              state.runtime.lastError = undefined;
            }
          });
        },
        disconnect() { state.disconnected++; },
        onMessage: {addListener: (f) => onMessage.push(f)},
        onDisconnect: {addListener: (f) => onDisconnect.push(f)},
      };
      return port;
    },
  };
  return state;
}

// The browsers' texts (Chromium's lastError, Firefox's port error, as
// tests/browser sees them), with the code and what the advice must and
// must not say.
const BROWSER_TEXTS = [
  ['Specified native messaging host not found.', 'HOST_NOT_FOUND', /"brantel -i"/, /firefox/i],
  ['Access to the specified native messaging host is forbidden.', 'FORBIDDEN',
   /"brantel -i --allow chrome-extension:\/\/abcdefghijklmnopabcdefghijklmnop\/"/, /firefox/i],
  ['Native host has exited.', 'HOST_EXITED', /ended before it answered/, null],
  ['Error when communicating with the native messaging host.', 'HOST_EXITED', /over 1 MiB/, null],
  ['No such native application com.korvane.brantel', 'HOST_NOT_FOUND',
   /"brantel -i --allow-firefox abcdefghijklmnopabcdefghijklmnop"/, /chrome-extension/],
  ['This extension does not have permission to use native application com.korvane.brantel (or the application is not installed)',
   'FORBIDDEN', /"brantel -i --allow-firefox abcdefghijklmnopabcdefghijklmnop"/, /chrome-extension/],
  ['Native application tried to send a message of 2097161 bytes, which exceeds the limit of 1048576 bytes.',
   'HOST_EXITED', /over 1 MiB/, null],
  ['An unexpected error occurred', 'UNAVAILABLE', /could not start/, null],
  ['File at path "/opt/brantel/brantel" does not exist, or is not executable', 'UNAVAILABLE', /could not start/, null],
  ['Failed to start native messaging host.', 'UNAVAILABLE', null, null],
];

test('the browser\'s failures carry their codes and advice', async () => {
  globalThis.chrome = {runtime: {id: 'abcdefghijklmnopabcdefghijklmnop'}};
  try {
    for (const [text, code, says, never] of BROWSER_TEXTS) {
      const fake = fakeRuntime({lastError: text});
      await assert.rejects(brantel.ping({runtime: fake.runtime}), (e) => {
        assert.ok(e instanceof brantel.BrantelConnectionError, text);
        assert.ok(e instanceof brantel.BrantelError, text);
        assert.equal(e.code, code, text);
        assert.equal(e.browserMessage, text);
        assert.ok(e.message.startsWith(text), e.message);
        if (says) assert.match(e.message, says, text);
        if (never) assert.doesNotMatch(e.message, never, text);
        return true;
      });
    }
  } finally {
    delete globalThis.chrome;
  }
});

test('a reply settles the call, disconnects, and the wire is unchanged', async () => {
  const fake = fakeRuntime({replies: [{command: 'GetPorts', responseData: {ports: []}}]});
  assert.deepEqual(await brantel.getPorts({type: 'IP'}, {runtime: fake.runtime}), {ports: []});
  assert.deepEqual(fake.posted, [{command: 'GetPorts', requestData: {type: 'IP'}}]);
  assert.equal(fake.name, 'com.korvane.brantel');
  assert.equal(fake.disconnected, 1);

  const bad = fakeRuntime({replies: [{command: 'GetWeight', error: 'open port: Serial port busy', responseData: null}]});
  await assert.rejects(brantel.getWeight({type: 'SERIAL'}, {runtime: bad.runtime}),
                       {name: 'BrantelError', code: 'PORT_BUSY', hostError: 'open port: Serial port busy'});
});

test('abort and time limit disconnect the port and reject at once', async () => {
  for (const [how, code] of [['signal', 'ABORTED'], ['timeoutMs', 'TIMEOUT']]) {
    const fake = fakeRuntime({hold: true});
    const controller = new AbortController();
    const options = how === 'signal' ? {runtime: fake.runtime, signal: controller.signal}
                                     : {runtime: fake.runtime, timeoutMs: 20};
    const pending = brantel.printDocument({config: {type: 'IPP', uri: 'p'}, content: ''}, options);
    if (how === 'signal') setTimeout(() => controller.abort(), 20);
    await assert.rejects(pending, (e) => {
      assert.ok(e instanceof brantel.BrantelError);
      assert.equal(e.code, code);
      assert.equal(e.command, 'PrintDocument');
      return true;
    });
    assert.equal(fake.disconnected, 1, how);
  }
  const fake = fakeRuntime({hold: true});
  const controller = new AbortController();
  controller.abort();
  await assert.rejects(brantel.captureImage({url: 'http://x/'}, {runtime: fake.runtime, signal: controller.signal}),
                       {code: 'ABORTED'});
  assert.equal(fake.name, undefined, 'an aborted signal opens no port');
});

test('getPrinters collects the printers, and an abort stops a listing', async () => {
  const fake = fakeRuntime({hold: true});
  const controller = new AbortController();
  const seen = [];
  const pending = brantel.getPrinters({type: 'IPP'}, (p) => seen.push(p),
                                      {runtime: fake.runtime, signal: controller.signal});
  const full = fakeRuntime({replies: [
    {command: 'GetPrinters', responseData: {type: 'IPP', uri: 'a.local', name: 'A', port: 631}},
    {command: 'GetPrinters', responseData: null}]});
  assert.deepEqual(await brantel.getPrinters({type: 'IPP'}, undefined, {runtime: full.runtime}),
                   [{type: 'IPP', uri: 'a.local', name: 'A', port: 631}]);
  controller.abort();
  await assert.rejects(pending, {code: 'ABORTED'});
  assert.equal(fake.disconnected, 1);
  assert.deepEqual(seen, []);
});

test('watchWeight hands on each reading, and an abort closes the port', async () => {
  const reading = (seq, weight, stable) => ({
    weight, assumedDecimal: 0, motionDetected: false, toleranceFailed: false,
    grossModeViolation: false, weightError: null, stable, seq});
  const full = fakeRuntime({replies: [
    {command: 'WatchWeight', responseData: reading(1, 5, false)},
    {command: 'WatchWeight', responseData: reading(2, 5, true)},
    {command: 'WatchWeight', responseData: null}]});
  const seen = [];
  assert.deepEqual(
      await brantel.watchWeight({type: 'IP', hostname: 'h', portNo: 1}, (r) => seen.push(r.seq),
                                {runtime: full.runtime, intervalMs: 50}),
      reading(2, 5, true));
  assert.deepEqual(seen, [1, 2]);
  assert.deepEqual(full.posted, [{command: 'WatchWeight',
                                  requestData: {type: 'IP', hostname: 'h', portNo: 1, intervalMs: 50}}]);

  const held = fakeRuntime({hold: true});
  const controller = new AbortController();
  const pending = brantel.watchWeight({type: 'SERIAL'}, () => {},
                                      {runtime: held.runtime, signal: controller.signal});
  controller.abort();
  await assert.rejects(pending, {code: 'ABORTED', command: 'WatchWeight'});
  assert.equal(held.disconnected, 1);

  const bad = fakeRuntime({replies: [{command: 'WatchWeight', error: 'invalid intervalMs: 5, must be from 20 to 60000', responseData: null}]});
  await assert.rejects(brantel.watchWeight({type: 'IP'}, null, {runtime: bad.runtime, intervalMs: 5}),
                       {code: 'BAD_REQUEST'});
});

test('printerUrl builds the IPP address of a listed printer', () => {
  const cases = [
    [{type: 'IPP', uri: 'office.local.', name: 'Office', port: 631,
      additionalInfo: ['txtvers=1', 'rp=ipp/print']}, 'ipp://office.local:631/ipp/print'],
    [{type: 'IPP', uri: 'server.local', name: 'Shared', port: 631,
      additionalInfo: ['rp=printers/Front_Desk', 'ty=Front Desk']}, 'ipp://server.local:631/printers/Front_Desk'],
    [{type: 'IPP', uri: 'p.local', name: 'P', port: 8631, additionalInfo: []}, 'ipp://p.local:8631/ipp/print'],
    [{type: 'IPP', uri: 'p.local', name: 'P', port: 631}, 'ipp://p.local:631/ipp/print'],
    [{type: 'IPP', uri: 'fe80::1', name: 'P', port: 631, additionalInfo: ['RP=/queue']}, 'ipp://[fe80::1]:631/queue'],
    [{type: 'IPP', uri: 'p.local', name: 'P', port: 631, additionalInfo: ['rp=']}, 'ipp://p.local:631/'],
  ];
  for (const [info, url] of cases) assert.equal(brantel.printerUrl(info), url, JSON.stringify(info));
});

test('a command the host does not serve fails at once with NOT_SUPPORTED', async () => {
  const fake = fakeRuntime({replies: [{command: 'WatchWeight', error: 'Unknown Command', responseData: null}]});
  await assert.rejects(brantel.call('WatchWeight', {type: 'IP'}, {runtime: fake.runtime}), (e) => {
    assert.equal(e.name, 'BrantelError');
    assert.equal(e.code, 'NOT_SUPPORTED');
    assert.equal(e.hostError, 'Unknown Command');
    assert.match(e.message, /^WatchWeight: the brantel host on this computer does not serve "WatchWeight": .*newer brantel/);
    return true;
  });
  assert.equal(fake.disconnected, 1);
});

test('capabilities are asked once per host, and an older host gets its known set', async () => {
  const caps = {version: '1.3.0', commands: ['ping', 'GetCapabilities', 'WatchWeight'],
                printerTypes: ['IPP', 'DIRECT', 'RAW'], platform: 'windows', arch: 'x86-64'};
  const fresh = fakeRuntime({replies: [{command: 'GetCapabilities', responseData: caps}]});
  const options = {runtime: fresh.runtime, hostName: 'com.korvane.new'};
  const [a, b] = await Promise.all([brantel.capabilities(options), brantel.capabilities(options)]);
  assert.deepEqual(a, caps);
  assert.equal(b, a);
  assert.equal(await brantel.supports('WatchWeight', options), true);
  assert.equal(await brantel.supports('Nope', options), false);
  assert.deepEqual(fresh.posted, [{command: 'GetCapabilities'}], 'one request only');

  const old = fakeRuntime({replies: [{command: 'GetCapabilities', error: 'Unknown Command', responseData: null}]});
  assert.deepEqual(await brantel.capabilities({runtime: old.runtime, hostName: 'com.korvane.old'}), {
    version: null, platform: null, arch: null, printerTypes: ['IPP', 'DIRECT'],
    commands: ['ping', 'Version', 'GetPrinterTypes', 'GetPorts', 'GetWeight', 'GetDebugData',
               'GetPrinters', 'PrintDocument', 'CaptureImage', 'CaptureImages']});
  assert.equal(await brantel.supports('GetCapabilities', {runtime: old.runtime, hostName: 'com.korvane.old'}), false);
});

test('capabilities: a failure is not kept, and one caller\'s abort is its own', async () => {
  const hostName = 'com.korvane.later';
  const absent = fakeRuntime({lastError: 'Specified native messaging host not found.'});
  await assert.rejects(brantel.capabilities({runtime: absent.runtime, hostName}), {code: 'HOST_NOT_FOUND'});

  const slow = fakeRuntime({hold: true});
  const controller = new AbortController();
  const patient = brantel.capabilities({runtime: slow.runtime, hostName});
  const hasty = brantel.capabilities({runtime: slow.runtime, hostName, signal: controller.signal});
  controller.abort();
  await assert.rejects(hasty, {code: 'ABORTED'});
  assert.equal(slow.disconnected, 0, 'the shared request goes on');
  assert.equal(slow.posted.length, 1);
  await assert.rejects(brantel.capabilities({runtime: slow.runtime, hostName, timeoutMs: 10}), {code: 'TIMEOUT'});
  // The host answers the one request still open.
  const later = fakeRuntime({replies: [{command: 'GetCapabilities', responseData: {version: '2.0.0', commands: []}}]});
  const refreshed = await brantel.capabilities({runtime: later.runtime, hostName, refresh: true});
  assert.equal(refreshed.version, '2.0.0');
  assert.equal((await brantel.capabilities({hostName})).version, '2.0.0');
  void patient.catch(() => {});
});
