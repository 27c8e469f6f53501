// The example page: one button per command, each reply shown as JSON.
import * as brantel from './brantel.js';

const $ = (selector) => document.querySelector(selector);
const options = () => ({hostName: $('#host').value.trim() || undefined});

// Shows a result, or a failure with everything it carries.
function show(out, promise) {
  out.textContent = '…';
  out.className = '';
  delete out.dataset.done;
  return promise.then(
      (value) => {
        out.textContent = JSON.stringify(value, null, 2);
        out.dataset.done = 'ok';
        return value;
      },
      (e) => {
        out.className = 'failed';
        const shown = {error: e.message};
        if (e.result != null) shown.result = e.result;
        out.textContent = JSON.stringify(shown, null, 2);
        out.dataset.done = 'failed';
      });
}

// The JSON of a text area, or a failure shown in `out`.
function readJson(area, out) {
  try {
    return JSON.parse($(area).value);
  } catch (e) {
    out.className = 'failed';
    out.textContent = `${area}: ${e.message}`;
    return undefined;
  }
}

$('#ping').onclick = () => show($('#host-out'), brantel.ping(options()));
$('#version').onclick = () => show($('#host-out'), brantel.version(options()));
$('#types').onclick = () =>
    show($('#host-out'), brantel.getPrinterTypes(options()));
$('#caps').onclick = () => show(
    $('#host-out'), brantel.capabilities({...options(), refresh: true}));

for (const [button, fn] of [['#ports', 'getPorts'], ['#weigh', 'getWeight'],
                            ['#debug', 'getDebugData']]) {
  $(button).onclick = () => {
    const out = $('#scale-out');
    const config = readJson('#scale-config', out);
    if (config === undefined) return;
    const request = fn === 'getPorts' ? {type: config.type} : config;
    show(out, brantel[fn](request, options()));
  };
}

// The weight as the scale sends it; "Take" keeps the last stable one.
let watching = null;  // the AbortController of the watch in progress
let lastStable = null;

// A reading's weight with its decimals, or why it has none.
function weightText(r) {
  if (r.weight == null) return r.weightError ?? (r.motionDetected ? '~' : '–');
  const d = r.assumedDecimal;
  return d > 0 ? (r.weight / 10 ** d).toFixed(d) : String(r.weight);
}

function showReading(r) {
  $('#live-weight').textContent = weightText(r);
  $('#live-weight').dataset.seq = r.seq;
  const stable = $('#live-stable');
  stable.className = r.stable ? 'stable' : '';
  stable.textContent = r.stable ? 'stable' :
                       r.motionDetected ? 'in motion' : 'not stable';
  if (r.stable) lastStable = r;
  $('#take').disabled = lastStable == null;
}

$('#watch').onclick = () => {
  const out = $('#live-out');
  const config = readJson('#scale-config', out);
  if (config === undefined) return;
  watching?.abort();
  const controller = new AbortController();
  watching = controller;
  lastStable = null;
  $('#unwatch').disabled = false;
  show(out, brantel.watchWeight(config, showReading,
                                {...options(), signal: controller.signal})
                .finally(() => {
                  if (watching === controller) $('#unwatch').disabled = true;
                }));
};
$('#unwatch').onclick = () => watching?.abort();
$('#take').onclick = () => {
  if (lastStable) $('#taken').textContent = weightText(lastStable);
};

// Printers fill the list as the host finds them.
$('#printers').onclick = () => {
  const list = $('#printer-list');
  list.replaceChildren();
  const request = {type: $('#printer-type').value,
                   timeout: Number($('#printer-timeout').value) || 5};
  const onPrinter = (printer) => {
    const item = document.createElement('li');
    // A RAW printer's uri holds its port already.
    const port = printer.port && printer.type !== 'RAW';
    item.textContent = `${printer.name} (${printer.uri}` +
                       (port ? `:${printer.port})` : ')');
    item.title = JSON.stringify(printer, null, 2);
    item.onclick = () => {
      // The page prints ZPL labels on RAW printers: ask them in ZPL.
      const language = printer.type === 'RAW' ? 'ZPL' : undefined;
      $('#print-config').value = JSON.stringify(
          {type: printer.type, uri: printer.uri, port: printer.port, language},
          null, 2);
    };
    list.append(item);
  };
  show($('#printers-out'), brantel.getPrinters(request, onPrinter, options()));
};

// A one-page PDF with one line of text, built here.
function testPdf() {
  const text = `brantel test page ${new Date().toISOString()}`;
  const stream = `BT /F1 24 Tf 72 720 Td (${text}) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] ' +
        '/Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let pdf = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(pdf.length);
    pdf += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) pdf += `${String(at).padStart(10, '0')} 00000 n \n`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\n` +
         `startxref\n${xref}\n%%EOF\n`;
  return btoa(pdf);
}

// A small ZPL II label for label printers on a raw TCP port: a frame, two
// lines of text and a Code 128 barcode, 4 x 2 inches at 203 dpi.
const TEST_LABEL = '^XA\r\n^PW812^LL406\r\n^FO20,20^GB772,366,4^FS\r\n' +
    '^FO50,50^A0N,50,50^FDbrantel test label^FS\r\n' +
    '^FO50,150^BY3^BCN,120,Y,N,N^FDBRANTEL^FS\r\n^XZ\r\n';

$('#print').onclick = () => {
  const out = $('#print-out');
  const config = readJson('#print-config', out);
  if (config === undefined) return;
  const job = config.type === 'RAW' ?
      {config, content: btoa(TEST_LABEL), name: 'brantel test label',
       mimeType: 'application/vnd.zebra-zpl'} :
      {config, content: testPdf(), name: 'brantel test page',
       mimeType: 'application/pdf'};
  show(out, brantel.printDocument(job, options()));
};

// Whether the printer is ready: {state, reasons, severity, message}.
$('#status').onclick = () => {
  const out = $('#print-out');
  const config = readJson('#print-config', out);
  if (config === undefined) return;
  show(out, brantel.getPrinterStatus(config, options()));
};

// A reply with each image's Base64 text replaced by its size.
function withSizes(shot) {
  return {...shot, imageData: shot?.imageData == null ? null :
              `(${Math.floor(shot.imageData.length * 3 / 4)} bytes)`};
}

$('#snapshot').onclick = () => {
  const out = $('#camera-out');
  const image = $('#snapshot-image');
  const camera = readJson('#camera', out);
  if (camera === undefined) return;
  image.removeAttribute('src');
  show(out, brantel.captureImage(camera, options()).then((shot) => {
    if (shot?.imageData) {
      image.src = `data:image/jpeg;base64,${shot.imageData}`;
    }
    // The Base64 text is long: show its size instead.
    return withSizes(shot);
  }));
};

$('#snapshots').onclick = () => {
  const out = $('#cameras-out');
  const images = $('#snapshots-images');
  const config = readJson('#cameras', out);
  if (config === undefined) return;
  images.replaceChildren();
  show(out, brantel.captureImages(config, options()).then((shots) => {
    for (const shot of shots ?? []) {
      if (!shot.imageData) continue;
      const image = document.createElement('img');
      image.alt = shot.cameraName;
      image.src = `data:image/jpeg;base64,${shot.imageData}`;
      images.append(image);
    }
    return (shots ?? []).map(withSizes);
  }));
};
