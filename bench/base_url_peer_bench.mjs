// Node's built-in URL over the list kestrane_base_url_peer_bench writes: one URL per line, "input" or
// "input<TAB>base". Prints the median URLs per second of wall time over the rounds as JSON, and writes the
// href of every URL (or "!" for a failure) to the output file so the C++ side can compare results.
//
//   node base_url_peer_bench.mjs LIST OUT ROUNDS
import { readFileSync, writeFileSync } from 'node:fs';

const [list, out, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText ?? '11');
const entries = readFileSync(list, 'utf8').split('\n').filter((l) => l.length > 0).map((l) => {
  const tab = l.indexOf('\t');
  return tab < 0 ? [l, undefined] : [l.slice(0, tab), l.slice(tab + 1)];
});

function parseAll() {
  let n = 0;
  for (const [input, base] of entries) {
    try {
      const u = new URL(input, base);
      n += u.href.length;
    } catch {
      n += 1;
    }
  }
  return n;
}

parseAll();  // warm-up: lets the JIT compile the loop
const rates = [];
let sink = 0;
for (let r = 0; r < rounds; ++r) {
  const t0 = performance.now();
  sink += parseAll();
  rates.push(entries.length / ((performance.now() - t0) / 1000));
}
rates.sort((a, b) => a - b);
const hrefs = entries.map(([input, base]) => {
  try {
    return new URL(input, base).href;
  } catch {
    return '!';
  }
});
writeFileSync(out, hrefs.join('\n') + '\n');
console.log(JSON.stringify({ rate: rates[Math.floor(rates.length / 2)], sink }));
