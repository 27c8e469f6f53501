// Reaches the devices through the example extension's relay: one port per
// call (chrome.runtime.connect with the extension's ID, allowed by its
// "externally_connectable"). Closing the port cancels the call.
const EXAMPLE_ID = 'hleeoekpeibahejhbphjhfjgfdfdlddi';
const $ = (id) => document.getElementById(id);
$('extension').value =
    new URLSearchParams(location.search).get('extension') ?? EXAMPLE_ID;

let cancelCurrent = () => {};  // cancels the call in progress

function relay(fn, args, onReading) {
  return new Promise((resolve, reject) => {
    if (!globalThis.chrome?.runtime?.connect) {
      reject(new Error('The brantel example extension is not installed ' +
                       '(or this browser cannot reach it from a page).'));
      return;
    }
    const port = chrome.runtime.connect($('extension').value);
    // Disconnecting here tells the extension (which stops the host) but
    // fires no onDisconnect on this side.
    cancelCurrent = () => {
      port.disconnect();
      reject(Object.assign(new Error('Cancelled.'), {code: 'ABORTED'}));
    };
    port.onMessage.addListener((reply) => {
      if (reply.error) {
        reject(Object.assign(new Error(reply.error.message),
                             {code: reply.error.code}));
      } else if (reply.reading) {
        onReading?.(reply.reading);
      } else if ('value' in reply) {
        resolve(reply.value);
      }
    });
    port.onDisconnect.addListener(() => {
      reject(Object.assign(
          new Error(chrome.runtime.lastError?.message ??
                    'The extension closed the call.'),
          {code: 'UNAVAILABLE'}));
    });
    port.postMessage({fn, args});
  });
}

async function show(out, work) {
  delete out.dataset.done;
  out.textContent = '…';
  try {
    out.textContent = JSON.stringify(await work(), null, 2);
  } catch (e) {
    out.textContent = `${e.code ?? 'ERROR'}: ${e.message}`;
  }
  out.dataset.done = '1';
}

$('weigh').onclick = () => show($('scale-out'), () => relay(
    'getWeight', [JSON.parse($('scale-config').value)]));
$('cancel').onclick = () => cancelCurrent();

// The live weight; "Take" keeps the last stable reading.
let lastStable = null;
const weightText = (r) => r.weight == null ?
    (r.weightError ?? '–') :
    r.assumedDecimal > 0 ? (r.weight / 10 ** r.assumedDecimal)
                               .toFixed(r.assumedDecimal) :
                           String(r.weight);
$('watch').onclick = () => show($('scale-out'), () => relay(
    'watchWeight', [JSON.parse($('scale-config').value)], (r) => {
      $('live-weight').textContent = weightText(r);
      $('live-stable').textContent = r.stable ? 'stable' :
          r.motionDetected ? 'in motion' : 'not stable';
      $('live-stable').style.color = r.stable ? '#2a7' : '#888';
      if (r.stable) lastStable = r;
      $('take').disabled = lastStable == null;
    }));
$('take').onclick = () => {
  if (lastStable) $('taken').textContent = weightText(lastStable);
};
$('capture').onclick = () => show($('camera-out'), async () => {
  const shot = await relay('captureImage', [JSON.parse($('camera').value)]);
  $('camera-image').src = `data:image/jpeg;base64,${shot.imageData}`;
  return {cameraName: shot.cameraName, bytes: shot.imageData.length * 3 / 4};
});
$('print').onclick = () => show($('print-out'), () => relay('printDocument', [{
  config: JSON.parse($('printer').value),
  content: btoa(unescape(encodeURIComponent($('print-text').value))),
  name: 'web page', mimeType: 'text/plain',
}]));
