// Types of brantel.js: the requests and results of every command, with
// their JSON keys. Integers are 64-bit on the host; JavaScript numbers hold
// them exactly up to 2^53.

/** The native-messaging host name the functions use by default. */
export const HOST_NAME: 'com.korvane.brantel';

/** The part of chrome.runtime the functions use. */
export interface NativeRuntime {
  sendNativeMessage(application: string, message: object,
                    callback: (response: any) => void): void;
  connectNative(application: string): {
    postMessage(message: object): void;
    disconnect(): void;
    onMessage: {addListener(callback: (message: any) => void): void};
    onDisconnect: {addListener(callback: () => void): void};
  };
  lastError?: {message?: string};
}

/** Options every function takes. */
export interface CallOptions {
  /** Aborting it disconnects the port, which stops the host; the call
   * rejects with a BrantelAbortError of code "ABORTED". */
  signal?: AbortSignal;
  /** Gives up after this many milliseconds the same way, with code
   * "TIMEOUT". */
  timeoutMs?: number;
  /** Another host name (a host registered under a name of its own). */
  hostName?: string;
  /** The runtime to use instead of chrome.runtime. */
  runtime?: NativeRuntime;
}

/** Codes derived from the host's error texts. */
export type HostErrorCode = 'TIMEOUT' | 'UNAUTHORIZED' | 'PORT_BUSY' |
    'PORT_NOT_FOUND' | 'HOST_UNREACHABLE' | 'BAD_REQUEST' | 'PRINT_FAILED' |
    'DEVICE_ERROR' | 'NOT_SUPPORTED' | 'UNKNOWN';
/** Codes of the browser's own failures to reach the host. */
export type BrowserErrorCode = 'HOST_NOT_FOUND' | 'FORBIDDEN' | 'HOST_EXITED' |
    'UNAVAILABLE';
/** Every code a BrantelError can carry; ABORTED when the caller aborted. */
export type BrantelErrorCode = HostErrorCode | BrowserErrorCode | 'ABORTED';

/** The code of a host's error text. */
export function errorCode(text: string): HostErrorCode;

/** A command failed: the host answered with an "error" text, or see the
 * subclasses. */
export class BrantelError extends Error {
  readonly name: 'BrantelError' | 'BrantelConnectionError' | 'AbortError';
  /** Stable, for branching. */
  readonly code: BrantelErrorCode;
  /** The command name the host echoed. */
  readonly command: string;
  /** The host's "error" text, as sent; null for the subclasses. */
  readonly hostError: string | null;
  /** The "responseData" sent together with the error, or null. */
  readonly result: unknown;
}

/**
 * The browser could not reach the host: not registered ("Specified native
 * messaging host not found.", HOST_NOT_FOUND), not allowed for this
 * extension ("Access to the specified native messaging host is
 * forbidden.", FORBIDDEN), or it ended without a reply (HOST_EXITED).
 * Firefox says "No such native application NAME" for the first two alike
 * (HOST_NOT_FOUND). The message adds what to do in that browser.
 */
export class BrantelConnectionError extends BrantelError {
  readonly name: 'BrantelConnectionError';
  readonly code: BrowserErrorCode;
  /** The browser's own text (runtime.lastError.message in Chromium, the
   * port's error in Firefox). */
  readonly browserMessage: string;
}

/** The caller's signal aborted (code "ABORTED") or its timeoutMs passed
 * (code "TIMEOUT"); the host has been stopped. */
export class BrantelAbortError extends BrantelError {
  readonly name: 'AbortError';
  readonly code: 'ABORTED' | 'TIMEOUT';
  /** The signal's reason, if any. */
  readonly reason: unknown;
}

// --- Host --------------------------------------------------------------------

/** The host's description, as in its manifest. Reply of "Version". */
export interface HostRecord {
  /** The host name the browser knows it by: "com.korvane.brantel". */
  name: string;
  /** Free description (the same name). */
  description: string;
  /** Absolute path of the host executable. */
  path: string;
  /** Transport type: "stdio". */
  type: string;
  /** Extension origins allowed to start the host. */
  allowed_origins: string[] | null;
}

/** Reply of "GetPrinterTypes": ["IPP", "DIRECT", "RAW"]. */
export interface TypeResponse {
  types: PrinterType[];
}

// --- Scales ------------------------------------------------------------------

export type ScaleType = 'SERIAL' | 'IP';

/** Request of "GetPorts". */
export interface PortListRequest {
  /** "SERIAL" lists the serial ports; "IP" gives an empty list. */
  type: ScaleType;
}

/** Reply of "GetPorts". */
export interface PortListMessage {
  /** Serial port names ("COM3", "/dev/ttyS0", ...); [] for "IP". */
  ports: string[] | null;
}

/**
 * A scale configuration: request of "GetWeight" and "GetDebugData", and of
 * "CaptureImages" (which reads only `cameras`). Where a default applies, a
 * 0 or an empty text counts as absent.
 */
export interface ScaleConfig {
  /** Your own label for the scale; the host does not read it. */
  scaleId?: string;
  /** The link: "SERIAL" or "IP", exact upper case. */
  type: ScaleType;
  /** Serial port name, as "GetPorts" lists it. */
  portName?: string;
  /** Serial: bits per second. Default 9600. */
  baudRate?: number | null;
  /** Serial parity: 0 none, 1 odd, 2 even, 3 mark, 4 space. Default 0. */
  parity?: number | null;
  /** Serial: data bits per character. Default 8. */
  dataBits?: number | null;
  /** Serial stop bits: 0 one, 1 one and a half, 2 two. Default 0. */
  stopBits?: number | null;
  /** Serial: 1 discards unread input on opening and after each demand. */
  clearBuffer?: number | null;
  /** Serial: bytes kept for a packet. Default 300, at least 15. */
  bufferSize?: number | null;
  /** Limit of the whole weighing, ms. Default 30000, at least 1000. */
  processTimeout?: number | null;
  /** Serial: how long one read waits, ms. Default 300, at least 100. */
  individualReadTimeOut?: number | null;
  /** Written once right after the link opens. */
  openPortString?: string | null;
  /** Written right before the link closes. */
  closePortString?: string | null;
  /** Written to ask the scale for a reading. */
  demandString?: string | null;
  /** Serial: character code that opens a packet. Default 13. */
  packetStartChar?: number | null;
  /** Serial: character code that closes a packet. Default 13. */
  packetEndChar?: number | null;
  /** Zero-based byte offset of the weight field. Default 0. */
  weightPosition?: number | null;
  /** Length of the weight field in bytes. Default 6, at least 3. */
  weightLength?: number | null;
  /** Text whose presence in a packet means motion. Default "M". */
  motionChar?: string | null;
  /** Largest difference between two compared readings. Default 60. */
  tolerance?: number | null;
  /** Implied decimal places, passed back with the weight. Default 0. */
  assumedDecimal?: number | null;
  /** TCP scale: host name or address. Required for "IP". */
  hostname?: string | null;
  /** Text every packet must contain; empty means no check. */
  grossModeString?: string | null;
  /** TCP scale: port. Required for "IP". */
  portNo?: number | null;
  /** Cameras for "CaptureImages". */
  cameras?: Camera[] | null;
}

/** Reply of "GetWeight". */
export interface WeightMessage {
  /** The accepted weight in the weight field's units; null if none. */
  weight: number | null;
  /** The configuration's assumedDecimal when a weight was accepted, else 0. */
  assumedDecimal: number;
  /** Some reading showed motion (only when no weight was accepted). */
  motionDetected: boolean;
  /** Two readings differed by more than the tolerance. */
  toleranceFailed: boolean;
  /** Some reading lacked the gross-mode text. */
  grossModeViolation: boolean;
  /** Why no weight was accepted, or null. */
  weightError: string | null;
}

/** One message of "WatchWeight": a reading as the scale sent it. */
export interface WatchReading extends WeightMessage {
  /** The weight read, also while in motion; null when the packet held
   * none (gross-mode failure, unreadable field, silence, lost link). */
  weight: number | null;
  /** The weight and the one before it agree within the tolerance, neither
   * in motion: the weight GetWeight would accept. */
  stable: boolean;
  /** The message's number in the stream, from 1. */
  seq: number;
}

/** Options of watchWeight. */
export interface WatchOptions extends CallOptions {
  /** Shortest time between two readings in ms: default 100, at least 20. */
  intervalMs?: number;
  /** How long to watch in ms: default and at most 30 minutes. */
  durationMs?: number;
}

/** Reply of "GetDebugData". */
export interface DebugMessage {
  /** The data received from the scale (invalid UTF-8 as U+FFFD). */
  fullBuffer: string;
  /** The packet found, or null. */
  packet: string | null;
  /** The weight text cut out of it, or null. */
  weightString: string | null;
  /** The errors met, or null. */
  weightError: string | null;
}

// --- Printers ----------------------------------------------------------------

export type PrinterType = 'IPP' | 'DIRECT' | 'RAW';

/** Request of "GetPrinters". */
export interface ListRequest {
  /** "IPP": network printers found by multicast DNS; "DIRECT": the
   * computer's own printers; "RAW": label and receipt printers that take
   * a document on a raw TCP port, found by multicast DNS
   * ("_pdl-datastream._tcp"). */
  type: PrinterType;
  /** IPP, RAW: how long to browse, in seconds. Default 60. */
  timeout?: number | null;
}

/** One printer found by "GetPrinters". */
export interface PrinterInfo {
  type: PrinterType;
  /** DIRECT: the system's printer name; IPP: the service's host name;
   * RAW: "host:port", which PrintDocument takes as it is. */
  uri: string;
  /** The printer's name. */
  name: string;
  /** IPP, RAW: the service's TCP port. */
  port?: number;
  /** IPP, RAW: the service's TXT strings. */
  additionalInfo?: string[];
}

/** How to reach a printer: the "config" of a document. */
export interface PrinterConfig {
  type: PrinterType;
  /** DIRECT: the system's printer name. IPP: host, host:port or a URL.
   * RAW: host, host:port or [IPv6]:port (port 9100 when none). */
  uri: string;
  /** A display name; not used for printing. */
  name?: string | null;
  /** IPP, RAW: TCP port; above 0 it replaces a port in `uri`. */
  port?: number | null;
  /** IPP: requesting user, and user of Basic authentication. */
  userName?: string | null;
  /** IPP: password of Basic authentication. */
  password?: string | null;
  /** IPP: above 0 selects https for a `uri` without a scheme. */
  useTLS?: number | null;
  /** RAW: what the printer speaks, for its status and the wait of a
   * print; absent: the printer is not asked. */
  language?: 'ZPL' | 'ESCPOS' | null;
}

/** Request of "PrintDocument". */
export interface PrintDocumentRequest {
  config: PrinterConfig;
  /** The document's bytes in Base64 (a PDF for DIRECT; for RAW what the
   * printer reads, such as ZPL or ESC/POS, sent unchanged). */
  content: string;
  /** IPP: the job name. */
  name?: string;
  /** IPP: the document format, such as "application/pdf". */
  mimeType?: string;
  /** Seconds (0 to 600) to follow the job after the printer took it; the
   * reply then holds the job. Absent: the reply is an empty record. */
  wait?: number | null;
}

/** How a job ended, or where it stood when the wait ran out. */
export type JobState =
    'completed' | 'aborted' | 'canceled' | 'processing' | 'pending' |
    'unknown';

/** A job followed by a "PrintDocument" with "wait". */
export interface JobStatus {
  /** The printer's job id; null when it gave none (DIRECT). */
  id: number | null;
  /** "unknown" for DIRECT: the spooler is not asked about the job. */
  state: JobState;
  /** IPP job-state-reasons keywords, such as "job-completed-successfully". */
  reasons: string[];
}

/** Reply of "PrintDocument": an empty record, or the job with "wait". */
export type PrintResponse = Record<string, never> | {job: JobStatus};

/** The state of a printer. */
export type PrinterState =
    'idle' | 'printing' | 'stopped' | 'offline' | 'unknown';

/** Reply of "GetPrinterStatus". */
export interface PrinterStatus {
  state: PrinterState;
  /** IPP printer-state-reasons keywords without their -report, -warning or
   * -error suffix: "media-empty", "media-jam", "cover-open", "door-open",
   * "marker-supply-empty", "toner-low", "offline", "paused", ... */
  reasons: string[];
  /** The suffix of each reason that had one: reason -> "report",
   * "warning" or "error". Absent when none had. */
  severity?: Record<string, 'report' | 'warning' | 'error'>;
  /** The printer's own words, or "". */
  message: string;
}

// --- Cameras -----------------------------------------------------------------

/** 0 none, 1 HTTP Basic, 2 HTTP Digest; any other whole number up to 255
 * sends no credentials (yet still needs a user name and a password). The
 * host refuses a number below 0 or above 255, or one with a fraction. */
export type AuthType = number;

/** One camera: request of "CaptureImage", element of ScaleConfig.cameras. */
export interface Camera {
  /** The snapshot URL, fetched with GET. */
  url: string;
  /** The camera's name, copied into results. */
  name?: string;
  authType?: AuthType | null;
  username?: string | null;
  password?: string | null;
  /** Limit of the whole HTTP exchange in seconds; 0 sets none. */
  timeout?: number | null;
}

/** Reply of "CaptureImage". */
export interface ImageMessage {
  cameraName: string;
  /** The JPEG file in Base64 (below 200 KB), or null. */
  imageData: string | null;
}

/** One element of the reply of "CaptureImages". */
export interface CaptureImagesResult {
  cameraName: string;
  /** The JPEG file in Base64; absent when the capture failed. */
  imageData?: string;
  /** The capture failed. */
  hasError: boolean;
  /** Why it failed: the host's text, as "CaptureImage" would send it
   * (errorCode gives its code), cut to 1 KiB. Absent when the capture
   * succeeded, and from hosts that do not send it. */
  error?: string;
}

/**
 * Request of "CaptureImages": the cameras, on their own or inside a scale
 * configuration (whose other members the host only checks for their
 * kinds).
 */
export type CaptureImagesRequest =
    ScaleConfig | (Partial<ScaleConfig> & {cameras: Camera[]});

// --- Functions -----------------------------------------------------------------

/** Sends any command; resolves with its "responseData". */
export function call(command: string, requestData?: unknown,
                     options?: CallOptions): Promise<unknown>;

export function ping(options?: CallOptions): Promise<'pong'>;
export function version(options?: CallOptions): Promise<HostRecord>;
export function getPrinterTypes(options?: CallOptions): Promise<TypeResponse>;
export function getPorts(request: PortListRequest,
                         options?: CallOptions): Promise<PortListMessage>;
export function getWeight(config: ScaleConfig,
                          options?: CallOptions): Promise<WeightMessage>;
export function getDebugData(config: ScaleConfig,
                             options?: CallOptions): Promise<DebugMessage>;
export function printDocument(document: PrintDocumentRequest,
                              options?: CallOptions): Promise<PrintResponse>;
export function getPrinterStatus(config: PrinterConfig,
                                 options?: CallOptions): Promise<PrinterStatus>;
export function captureImage(camera: Camera,
                             options?: CallOptions): Promise<ImageMessage>;
export function captureImages(
    config: CaptureImagesRequest,
    options?: CallOptions): Promise<CaptureImagesResult[]>;

/**
 * Watches a scale: calls `onReading` for each reading that differs from
 * the one before, and resolves with the last one when the duration has
 * passed. Aborting `options.signal` disconnects, which stops the host.
 */
export function watchWeight(
    config: ScaleConfig, onReading?: (reading: WatchReading) => void,
    options?: WatchOptions): Promise<WatchReading | null>;

/**
 * Lists printers: calls `onPrinter` for each one as it is found and
 * resolves with all of them after the host's final reply.
 */
export function getPrinters(
    request: ListRequest, onPrinter?: (printer: PrinterInfo) => void,
    options?: CallOptions): Promise<PrinterInfo[]>;

/**
 * The IPP address of a listed IPP printer: ipp://host:port/ and the resource
 * path of its "rp=" TXT string ("ipp/print" when there is none).
 */
export function printerUrl(info: PrinterInfo): string;

// --- What the host serves ------------------------------------------------------

/** Reply of "GetCapabilities": what the connected host serves. Keys are
 * only ever added. */
export interface Capabilities {
  /** The host's version, such as "1.3.0"; null from a host older than
   * "GetCapabilities". */
  version: string | null;
  /** Every command name the host answers. */
  commands: string[];
  /** The printer types it prints to and lists ("IPP", "DIRECT", ...). */
  printerTypes: string[];
  /** "windows" or "linux"; null from an older host. */
  platform: string | null;
  /** The host program's architecture as chrome.runtime.getPlatformInfo()
   * names one: "x86-64", "x86-32", "arm64", "arm"; null from an older
   * host. */
  arch: string | null;
}

/** Options of capabilities(). */
export interface CapabilitiesOptions extends CallOptions {
  /** Ask the host again instead of using the kept answer. */
  refresh?: boolean;
}

/**
 * "GetCapabilities", asked once per host name and kept. A host older than
 * the command resolves with the ten commands and two printer types every
 * such host serves, and null version, platform and arch.
 */
export function capabilities(options?: CapabilitiesOptions):
    Promise<Capabilities>;

/** Whether the host serves `command`, from capabilities(). */
export function supports(command: string,
                         options?: CapabilitiesOptions): Promise<boolean>;
