// The command line of a benchmark script: --help or -h prints its usage line
// and ends with status 0; an argument it cannot read (an unknown option, a
// missing value, a count that is not a whole number, one too many) prints
// what is wrong and the usage line on standard error and ends with status 2.
import { parseArgs } from 'node:util';

// flags: boolean options; counts: options with a whole number; operands: the
// names of the whole numbers that may follow, in order. Answers the flags
// (true or false), the counts (a number, or undefined when not given), the
// operands given as `rest`, and `fail(what)`.
export function readArgs(usage, { flags = [], counts = [], operands = [] } = {}) {
  const fail = (what) => {
    process.stderr.write(`${what}\n${usage}\n`);
    process.exit(2);
  };
  const args = process.argv.slice(2);
  if (args.includes('--help') || args.includes('-h')) {
    process.stdout.write(`${usage}\n`);
    process.exit(0);
  }
  let parsed;
  try {
    parsed = parseArgs({
      args,
      strict: true,
      allowPositionals: true,
      options: Object.fromEntries([...flags.map((f) => [f, { type: 'boolean' }]), ...counts.map((c) => [c, { type: 'string' }])]),
    });
  } catch (e) {
    fail(e.message);
  }
  const count = (text, what) => {
    if (!/^\d+$/.test(text)) fail(`${what} must be a whole number, not "${text}"`);
    return Number(text);
  };
  if (parsed.positionals.length > operands.length) fail(`unexpected argument ${parsed.positionals[operands.length]}`);
  const out = { fail, rest: parsed.positionals.map((p, i) => count(p, operands[i])) };
  for (const f of flags) out[f] = parsed.values[f] ?? false;
  for (const c of counts) out[c] = parsed.values[c] === undefined ? undefined : count(parsed.values[c], `--${c}`);
  return out;
}
