// Parses every script on standard input (JSON lines {"builder", "script"}, as ps_scripts
// prints them) with a real PowerShell grammar and fails on any ERROR or MISSING node,
// naming the builder and showing the text around the fault.
import { createInterface } from 'node:readline';
import Parser from 'tree-sitter';
import PowerShell from 'tree-sitter-powershell/bindings/node/index.js';

const parser = new Parser();
parser.setLanguage(PowerShell);

// The grammar does not take a comma list of bare addresses as an argument, which
// PowerShell does (-RemoteAddress 10.0.0.0/8,1.2.3.4): such lists are quoted first.
function quoteBareAddressLists(script) {
  return script.replace(/(-RemoteAddress )([0-9A-Fa-f:.\/,-]+)(?=[\s;]|$)/g,
    (_, flag, list) => flag + list.split(',').map((a) => `'${a}'`).join(','));
}

function faults(node, out) {
  if (node.type === 'ERROR' || node.isMissing) out.push(node);
  for (const child of node.children) if (node.hasError || child.isMissing) faults(child, out);
  return out;
}

let checked = 0, failed = 0;
const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (!line.trim()) continue;
  const { builder, script } = JSON.parse(line);
  const text = quoteBareAddressLists(script);
  const tree = parser.parse(text);
  checked++;
  const found = faults(tree.rootNode, []);
  if (found.length === 0) continue;
  failed++;
  for (const node of found.slice(0, 3)) {
    const from = Math.max(0, node.startIndex - 60);
    console.log(`${builder}: ${node.isMissing ? 'MISSING ' + node.type : 'ERROR'} at ` +
      `${node.startPosition.row + 1}:${node.startPosition.column + 1}: ` +
      JSON.stringify(text.slice(from, node.endIndex + 60)));
  }
}
console.log(`${checked} scripts parsed, ${failed} with grammar errors`);
process.exit(checked > 0 && failed === 0 ? 0 : 1);
