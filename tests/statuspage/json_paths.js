// Parses a JSON document from standard input strictly and prints one line
// per value: its path, a tab, the value as JSON.  Objects and arrays also
// get a line of their own with their member names (or length) in order,
// so a test can check a document's shape and its values with plain text.
//   node json_paths.js < document.json
'use strict';
const fs = require('fs');

function walk(path, value, out) {
  if (Array.isArray(value)) {
    out.push(`${path}#\t${value.length}`);
    value.forEach((v, i) => walk(`${path}[${i}]`, v, out));
  } else if (value !== null && typeof value === 'object') {
    out.push(`${path}#\t${Object.keys(value).join(',')}`);
    for (const [k, v] of Object.entries(value)) walk(`${path}.${k}`, v, out);
  } else {
    out.push(`${path}\t${JSON.stringify(value)}`);
  }
}

const text = fs.readFileSync(0, 'utf8');
try {
  const out = [];
  walk('$', JSON.parse(text), out);
  process.stdout.write(out.join('\n') + '\n');
} catch (error) {
  console.error(`not JSON: ${error.message}`);
  process.exit(1);
}
