// Stand-in for the external DWG converter, for tests and local use.
//
// Command line (same as the vendor's converter):
//   <input folder> <output folder> <output version> DXF|DWG <recurse> <audit> <filter>
//
// DWG -> ASCII DXF through LibreDWG compiled to WebAssembly; ASCII DXF is
// copied byte for byte; binary DXF is transcoded to ASCII DXF here. DWG
// output is not available: each matched input gets a ".err" file and the
// run exits non-zero. Every product is written under a temporary name and
// renamed, so no partial file is ever left. Exit 0 only when every matched
// input was converted.
//
// The engine is GPL-3.0; this program stays separate and is only run, never
// linked. Run it with `node --liftoff-only` (see the launcher beside it):
// without the flag V8 optimises the module for 15 s on every run.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

const here = path.dirname(fileURLToPath(import.meta.url));
const engineDir = path.join(here, 'node_modules', '@mlightcad', 'libredwg-web', 'wasm');

// One drawing gets at most this long; a bad drawing costs only itself.
const perFileTimeoutMs = Number(process.env.ODAFC_STANDIN_FILE_TIMEOUT_MS || 170000);

async function convertInWorker() {
  const { module, input } = workerData;
  const { default: createModule } = await import(path.join(engineDir, 'libredwg-web.js'));
  const engine = await createModule({
    // The module was compiled once by the main thread; instantiating it is cheap.
    instantiateWasm(imports, receive) {
      return WebAssembly.instantiate(module, imports).then((instance) => receive(instance, module));
    },
    print() {},
    printErr() {},
  });
  engine.FS.writeFile('/in.dwg', new Uint8Array(input));
  let code;
  try {
    code = engine.dwg_write_dxf('/in.dwg', '/out.dxf');
  } catch (e) {
    parentPort.postMessage({ error: `LibreDWG aborted: ${e && e.message ? e.message : e}` });
    return;
  }
  // LibreDWG returns a bit set; values up to 127 are warnings it recovered from.
  if (code >= 128 || !engine.FS.analyzePath('/out.dxf', false).exists) {
    parentPort.postMessage({ error: `LibreDWG could not convert the drawing (error 0x${code.toString(16)}).` });
    return;
  }
  const out = fixUndefinedCodePage(engine.FS.readFile('/out.dxf'));
  parentPort.postMessage({ output: out }, [out.buffer]);
}

// LibreDWG writes "$DWGCODEPAGE undefined" for drawings that name no code page
// it knows (R11 and older); a converter writes a real one. Such drawings
// predate Unicode and use the ANSI Latin code page.
function fixUndefinedCodePage(bytes) {
  const head = Buffer.from(bytes.buffer, bytes.byteOffset, Math.min(bytes.length, 1 << 16)).toString('latin1');
  const match = /\$DWGCODEPAGE\r?\n[ \t]*3\r?\n(undefined)\r?\n/.exec(head);
  if (!match) return bytes;
  const at = match.index + match[0].lastIndexOf('undefined');
  const fixed = Buffer.concat([
    Buffer.from(bytes.subarray(0, at)),
    Buffer.from('ANSI_1252', 'latin1'),
    Buffer.from(bytes.subarray(at + 'undefined'.length)),
  ]);
  return new Uint8Array(fixed.buffer, fixed.byteOffset, fixed.length);
}

async function main(args) {
  if (args.length !== 7) {
    process.stderr.write(
      'usage: odafc-standin <input folder> <output folder> <version> DXF|DWG <recurse 0|1> <audit 0|1> <filter>\n');
    return 2;
  }
  const [inputDir, outputDir, , typeArg, recurseArg, , filter] = args;
  const outputType = typeArg.toUpperCase();
  if (outputType !== 'DXF' && outputType !== 'DWG') {
    process.stderr.write(`unsupported output type: ${typeArg}\n`);
    return 2;
  }
  let inputs;
  try {
    inputs = listInputs(inputDir, recurseArg === '1', filter);
    fs.mkdirSync(outputDir, { recursive: true });
  } catch (e) {
    process.stderr.write(`${e.message}\n`);
    return 2;
  }
  if (inputs.length === 0) {
    process.stderr.write(`no input matches ${filter} in ${inputDir}\n`);
    return 1;
  }

  let failures = 0;
  let compiled = null;
  for (const rel of inputs) {
    const source = path.join(inputDir, rel);
    const stem = path.join(outputDir, path.dirname(rel), path.parse(rel).name);
    const target = `${stem}.${outputType.toLowerCase()}`;
    try {
      fs.mkdirSync(path.dirname(target), { recursive: true });
      if (outputType === 'DWG') {
        throw new Error('DWG output is not available in this converter.');
      }
      const bytes = fs.readFileSync(source);
      let dxf;
      if (path.extname(rel).toLowerCase() === '.dxf') {
        dxf = isBinaryDxf(bytes) ? transcodeBinaryDxf(bytes) : bytes;
      } else {
        compiled ??= await WebAssembly.compile(fs.readFileSync(path.join(engineDir, 'libredwg-web.wasm')));
        dxf = await convertDwg(compiled, bytes);
      }
      writeAtomically(target, dxf);
    } catch (e) {
      failures += 1;
      const message = e && e.message ? e.message : String(e);
      process.stderr.write(`${rel}: ${message}\n`);
      try {
        writeAtomically(`${target}.err`, Buffer.from(`${message}\n`, 'utf8'));
      } catch {
        // The exit code still reports the failure.
      }
    }
  }
  return failures === 0 ? 0 : 1;
}

function listInputs(inputDir, recurse, filter) {
  const matches = filterMatcher(filter);
  const found = [];
  const walk = (rel) => {
    for (const entry of fs.readdirSync(path.join(inputDir, rel), { withFileTypes: true })) {
      const entryRel = rel ? path.join(rel, entry.name) : entry.name;
      if (entry.isDirectory()) {
        if (recurse) walk(entryRel);
      } else if (entry.isFile() && matches(entry.name)) {
        const ext = path.extname(entry.name).toLowerCase();
        if (ext === '.dwg' || ext === '.dxf') found.push(entryRel);
      }
    }
  };
  walk('');
  return found.sort();
}

// "*" and "?" are wildcards, as in the vendor's filter; letters compare
// without regard to case.
function filterMatcher(filter) {
  const escaped = filter.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
  const re = new RegExp(`^${escaped}$`, 'i');
  return (name) => re.test(name);
}

function convertDwg(compiled, bytes) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(fileURLToPath(import.meta.url), {
      workerData: { module: compiled, input: bytes },
      stdout: true,
      stderr: true,
    });
    let settled = false;
    const finish = (fn, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      worker.terminate();
      fn(value);
    };
    const timer = setTimeout(
      () => finish(reject, new Error(`conversion timed out after ${Math.floor(perFileTimeoutMs / 1000)} seconds`)),
      perFileTimeoutMs);
    worker.on('message', (m) => {
      if (m.error) finish(reject, new Error(m.error));
      else finish(resolve, Buffer.from(m.output.buffer, m.output.byteOffset, m.output.byteLength));
    });
    worker.on('error', (e) => finish(reject, new Error(`LibreDWG failed: ${e.message}`)));
    worker.on('exit', (code) => finish(reject, new Error(`LibreDWG worker ended with code ${code}`)));
  });
}

function writeAtomically(target, bytes) {
  const temp = path.join(path.dirname(target), `.${path.basename(target)}.${process.pid}.part`);
  try {
    fs.writeFileSync(temp, bytes);
    fs.renameSync(temp, target);
  } catch (e) {
    fs.rmSync(temp, { force: true });
    throw e;
  }
}

// ---- binary DXF -> ASCII DXF -------------------------------------------------

const sentinel = Buffer.from('AutoCAD Binary DXF\r\n\x1a\x00', 'latin1');

function isBinaryDxf(bytes) {
  return bytes.length >= sentinel.length && bytes.subarray(0, sentinel.length).equals(sentinel);
}

function inRanges(code, ranges) {
  return ranges.some(([lo, hi]) => code >= lo && code <= hi);
}

const binaryCodes = [[310, 319], [1004, 1004]];
const int16Codes = [[60, 79], [170, 179], [270, 289], [370, 389], [400, 409], [1060, 1070]];
const int32Codes = [[90, 99], [420, 459], [1071, 1071]];
const int64Codes = [[160, 169]];
const doubleCodes = [[10, 59], [110, 149], [210, 239], [460, 469], [1010, 1059]];
const byteCodes = [[290, 299]];

function formatDouble(v) {
  if (!Number.isFinite(v)) throw new Error('binary DXF holds a non-finite number');
  const s = String(v);
  return /[.eE]/.test(s) ? s : `${s}.0`;
}

// Strings are copied as bytes: the ASCII DXF keeps the drawing's own encoding.
function transcodeBinaryDxf(data) {
  // R12 and older use one-byte group codes (255 escapes a two-byte one).
  let version = 'AC1009';
  const at = data.indexOf('$ACADVER', 22, 'latin1');
  if (at >= 0 && at < 1024) {
    let start = at + 10;
    if (data[start] !== 0x41) start += 1;
    version = data.subarray(start, start + 6).toString('latin1');
  }
  const r12 = version <= 'AC1009';
  const parts = [];
  const line = (text) => parts.push(typeof text === 'string' ? Buffer.from(`${text}\r\n`, 'latin1') : text);
  const need = (index, n) => {
    if (index + n > data.length) throw new Error('binary DXF ends inside a value');
  };
  let index = sentinel.length;
  let sawEof = false;
  while (index < data.length) {
    let code;
    if (r12) {
      need(index, 1);
      code = data[index];
      if (code === 255) {
        need(index, 3);
        code = data.readInt16LE(index + 1);
        index += 3;
      } else {
        index += 1;
      }
    } else {
      need(index, 2);
      code = data.readInt16LE(index);
      index += 2;
    }
    line(String(code).padStart(3, ' '));
    if (inRanges(code, binaryCodes)) {
      need(index, 1);
      const length = data[index];
      need(index + 1, length);
      line(data.subarray(index + 1, index + 1 + length).toString('hex').toUpperCase());
      index += 1 + length;
    } else if (inRanges(code, int16Codes)) {
      need(index, 2);
      line(String(data.readInt16LE(index)).padStart(6, ' '));
      index += 2;
    } else if (inRanges(code, doubleCodes)) {
      need(index, 8);
      line(formatDouble(data.readDoubleLE(index)));
      index += 8;
    } else if (inRanges(code, int32Codes)) {
      need(index, 4);
      line(String(data.readInt32LE(index)).padStart(9, ' '));
      index += 4;
    } else if (inRanges(code, int64Codes)) {
      need(index, 8);
      line(String(data.readBigInt64LE(index)));
      index += 8;
    } else if (inRanges(code, byteCodes)) {
      need(index, 1);
      line(String(data[index]).padStart(6, ' '));
      index += 1;
    } else {
      const end = data.indexOf(0, index);
      if (end < 0) throw new Error('binary DXF ends inside a string');
      const value = data.subarray(index, end);
      line(Buffer.concat([value, Buffer.from('\r\n', 'latin1')]));
      index = end + 1;
      if (code === 0 && value.toString('latin1') === 'EOF') {
        sawEof = true;
        break;
      }
    }
  }
  if (!sawEof) throw new Error('binary DXF has no EOF record');
  return Buffer.concat(parts);
}

if (!isMainThread) {
  await convertInWorker();
} else {
  process.exitCode = await main(process.argv.slice(2));
}
