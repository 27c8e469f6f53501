// Compiled (never run) by the browser tests with tsc --noEmit --strict: the
// declarations of brantel.d.ts must accept what an extension writes and
// refuse what the host would not understand.
import * as brantel from '../../clients/js/brantel.js';
import type {
  CaptureImagesResult, DebugMessage, HostRecord, PrinterInfo, ScaleConfig,
  WatchReading, WeightMessage,
} from '../../clients/js/brantel.js';

export async function uses(): Promise<void> {
  const pong: 'pong' = await brantel.ping();
  const host: HostRecord = await brantel.version({hostName: 'com.x.y'});
  const types: ('IPP' | 'DIRECT' | 'RAW')[] =
      (await brantel.getPrinterTypes()).types;
  const ports = (await brantel.getPorts({type: 'SERIAL'})).ports;

  const scale: ScaleConfig = {
    type: 'IP', hostname: '192.0.2.10', portNo: 5555, weightPosition: 6,
    weightLength: 7, assumedDecimal: 2, processTimeout: null,
    grossModeString: null,
    cameras: [{url: 'http://192.0.2.20/snap.jpg', name: 'door', authType: 2,
               username: 'u', password: 'p', timeout: 5}],
  };
  const weighed: WeightMessage = await brantel.getWeight(scale);
  const grams: number | null = weighed.weight;
  const last: WatchReading | null = await brantel.watchWeight(
      scale, (r: WatchReading) => console.log(r.seq, r.stable, r.weight),
      {intervalMs: 50, durationMs: 60000,
       signal: new AbortController().signal});
  const debug: DebugMessage = await brantel.getDebugData(scale);
  const packet: string | null = debug.packet;

  const found: PrinterInfo[] = await brantel.getPrinters(
      {type: 'IPP', timeout: 5}, (p) => console.log(p.name, p.port),
      {signal: new AbortController().signal});
  await brantel.printDocument({
    config: {type: 'IPP', uri: found[0].uri, port: found[0].port, useTLS: 1},
    content: 'JVBERi0=', name: 'label', mimeType: 'application/pdf'});
  const shot = await brantel.captureImage(
      {url: 'http://192.0.2.20/s.jpg', authType: 3},
      {timeoutMs: 10000, signal: new AbortController().signal});
  const url: string = brantel.printerUrl(found[0]);
  await brantel.printDocument(
      {config: {type: 'DIRECT', uri: 'Office laser'}, content: 'JVBERi0='},
      {timeoutMs: 60000});
  const printed = await brantel.printDocument(
      {config: {type: 'IPP', uri: 'printer1'}, content: 'JVBERi0=', wait: 30},
      {timeoutMs: 45000});
  if ('job' in printed) {
    const state: brantel.JobState = printed.job.state;
    const jobId: number | null = printed.job.id;
    console.log(state, jobId, printed.job.reasons.join());
  }
  const status: brantel.PrinterStatus =
      await brantel.getPrinterStatus({type: 'DIRECT', uri: 'Office laser'});
  await brantel.getPrinterStatus(
      {type: 'RAW', uri: 'zebra-dock.local.:9100', language: 'ZPL'});
  const ready: boolean =
      status.state === 'idle' && !status.reasons.includes('media-empty');
  const severity: string | undefined = status.severity?.['media-empty'];
  console.log(ready, severity, status.message);
  const labels = await brantel.getPrinters({type: 'RAW', timeout: 5});
  await brantel.printDocument(
      {config: {type: 'RAW', uri: labels[0].uri}, content: 'XlhBXlha'});
  const image: string | null = shot.imageData;
  const shots: CaptureImagesResult[] = await brantel.captureImages(scale);
  const failed: boolean = shots[0].hasError;
  // The request of docs/client.md: the cameras alone, without a scale.
  const alone = await brantel.captureImages({cameras: [
    {url: 'http://192.0.2.20/snap.jpg', name: 'dock'},
    {url: 'http://192.0.2.21/snap.jpg', name: 'gate', authType: 200,
     username: 'u', password: 'p', timeout: null}]});
  const why: string | undefined = alone[0].error;
  const whyCode: brantel.HostErrorCode | undefined =
      alone[0].error === undefined ? undefined : brantel.errorCode(alone[0].error);

  try {
    await brantel.call('Other', {any: 'thing'});
  } catch (e) {
    if (e instanceof brantel.BrantelConnectionError) {
      const text: string = e.browserMessage;
      const code: 'HOST_NOT_FOUND' | 'FORBIDDEN' | 'HOST_EXITED' |
          'UNAVAILABLE' = e.code;
    } else if (e instanceof brantel.BrantelAbortError) {
      const code: 'ABORTED' | 'TIMEOUT' = e.code;
    } else if (e instanceof brantel.BrantelError) {
      const text: string | null = e.hostError;
      const result: unknown = e.result;
      if (e.code === 'PORT_BUSY' || e.code === 'HOST_UNREACHABLE') {
        console.log('retry later');
      }
    }
    const code: brantel.HostErrorCode = brantel.errorCode('EOF');
  }
  const caps: brantel.Capabilities = await brantel.capabilities({refresh: true});
  const newer: boolean = caps.version !== null &&
      await brantel.supports('WatchWeight', {timeoutMs: 1000});
  const notServed: brantel.HostErrorCode = 'NOT_SUPPORTED';
  console.log(caps.commands, caps.printerTypes, caps.platform, caps.arch,
              newer, notServed);
  console.log(pong, host.allowed_origins, types, ports, grams, packet, image,
              failed, url, why, whyCode);
}

export async function refused(): Promise<void> {
  // @ts-expect-error: the scale type is upper case
  await brantel.getWeight({type: 'ip'});
  // @ts-expect-error: a printer list needs its type
  await brantel.getPrinters({timeout: 5});
  // @ts-expect-error: a weight is a number
  const w: string = (await brantel.getWeight({type: 'IP'})).weight;
  // @ts-expect-error: a document needs its printer
  await brantel.printDocument({content: ''});
  // @ts-expect-error: authType is a number
  await brantel.captureImage({url: 'http://x/', authType: '2'});
  // @ts-expect-error: a capture from several cameras needs its cameras
  await brantel.captureImages({});
  // @ts-expect-error: the cameras are a list
  await brantel.captureImages({cameras: {url: 'http://x/'}});
  // @ts-expect-error: a camera needs its URL
  await brantel.captureImages({cameras: [{name: 'dock'}]});
  // @ts-expect-error: the wait is a number of seconds
  await brantel.printDocument({config: {type: 'IPP', uri: 'p'}, content: '', wait: '30s'});
  // @ts-expect-error: a printer state is one of five words
  const ps: brantel.PrinterState = 'ready';
  // @ts-expect-error: a raw printer speaks ZPL or ESCPOS
  await brantel.getPrinterStatus({type: 'RAW', uri: 'p', language: 'zpl'});
  // @ts-expect-error: a status needs a printer config
  await brantel.getPrinterStatus({uri: 'p'});
  // @ts-expect-error: not a code
  const c: brantel.BrantelErrorCode = 'PORT_GONE';
  // @ts-expect-error: the time limit is a number of milliseconds
  await brantel.ping({timeoutMs: '5s'});
  // @ts-expect-error: a command is named by its text
  await brantel.supports(['GetWeight']);
  console.log(w, c, ps);
}
