#!/usr/bin/env node
// Checks Mermaid diagrams with Mermaid's own parser, run under node with a
// jsdom window (Mermaid sanitizes labels with DOMPurify, which needs a DOM).
//
//   node check.mjs [--type TYPE] FILE...
//
// A FILE ending in .md is checked block by block: every ```mermaid fence in
// it; it must hold at least one. Any other FILE is one diagram. With --type,
// every diagram must be of that type (as Mermaid names it, e.g. sequence).
// Exit status: 0 every diagram parsed; 1 one did not (the file, the block and
// Mermaid's message are printed); 2 usage error or unreadable file.
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

const usage = 'usage: node check.mjs [--type TYPE] FILE...';

function fail(status, message) {
  process.stderr.write(`mermaid-check: ${message}\n`);
  process.exit(status);
}

const files = [];
let wantedType = null;
const args = process.argv.slice(2);
for (let i = 0; i < args.length; ++i) {
  const arg = args[i];
  if (arg === '--help' || arg === '-h') {
    process.stdout.write(`${usage}\n` +
      'Parses each diagram with Mermaid. A .md file is checked by its ```mermaid blocks.\n' +
      'Exit status: 0 all parsed, 1 a diagram is invalid, 2 usage error or unreadable file.\n');
    process.exit(0);
  } else if (arg === '--type') {
    if (i + 1 >= args.length) fail(2, `--type needs a value\n${usage}`);
    wantedType = args[++i];
  } else if (arg.startsWith('-') && arg !== '-') {
    fail(2, `unknown option ${arg}\n${usage}`);
  } else {
    files.push(arg);
  }
}
if (files.length === 0) fail(2, `no file given\n${usage}`);

// Each diagram of a file: { where, text }.
function diagramsOf(file) {
  let text;
  try {
    text = readFileSync(file === '-' ? 0 : file, 'utf8');
  } catch (e) {
    fail(2, `cannot read ${file}: ${e.message}`);
  }
  if (!file.endsWith('.md')) return [{ where: file, text }];
  const blocks = [];
  const lines = text.split('\n');
  let start = -1;
  for (let n = 0; n < lines.length; ++n) {
    if (start < 0 && /^```mermaid\s*$/.test(lines[n])) {
      start = n + 1;
    } else if (start >= 0 && /^```\s*$/.test(lines[n])) {
      blocks.push({ where: `${file}:${start}`, text: lines.slice(start, n).join('\n') });
      start = -1;
    }
  }
  if (start >= 0) fail(1, `${file}:${start}: the mermaid block is never closed`);
  if (blocks.length === 0) fail(1, `${file}: no \`\`\`mermaid block`);
  return blocks;
}

const diagrams = files.flatMap(diagramsOf);

const dom = new JSDOM('<!DOCTYPE html><html><body></body></html>', { pretendToBeVisual: true });
globalThis.window = dom.window;
globalThis.document = dom.window.document;
const { default: mermaid } = await import('mermaid');
mermaid.initialize({ startOnLoad: false, securityLevel: 'strict' });

let failed = 0;
for (const { where, text } of diagrams) {
  try {
    const result = await mermaid.parse(text);
    if (wantedType !== null && result.diagramType !== wantedType) {
      throw new Error(`a ${result.diagramType} diagram, not ${wantedType}`);
    }
    process.stdout.write(`ok ${where}: ${result.diagramType}\n`);
  } catch (e) {
    ++failed;
    const message = String(e && e.message ? e.message : e).trim();
    process.stdout.write(`FAILED ${where}: ${message}\n`);
  }
}
process.stdout.write(`mermaid-check: ${diagrams.length - failed} of ${diagrams.length} diagrams parsed\n`);
process.exit(failed === 0 ? 0 : 1);
