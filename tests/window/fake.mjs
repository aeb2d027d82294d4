// Starts the fake model server and answers { proc, url, say } once it has
// printed its address; say(line) sends a line to its standard input and
// answers once the fake has answered it ("hold" holds embedding requests,
// "release" lets them go).
import { spawn } from 'node:child_process';
import path from 'node:path';

export function startFake(binDir, args) {
  const proc = spawn(path.join(binDir, 'fake_ollama'), args, { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  const waiting = [];
  proc.stdout.on('data', (d) => {
    out += d;
    for (;;) {
      const nl = out.indexOf('\n');
      if (nl < 0) break;
      const line = out.slice(0, nl).trim();
      out = out.slice(nl + 1);
      waiting.shift()?.(line);
    }
  });
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const say = (line) => {
    const answer = next();
    proc.stdin.write(`${line}\n`);
    return answer;
  };
  return new Promise((resolve, reject) => {
    next().then((url) => resolve({ proc, url, say }));
    proc.once('exit', (code) => reject(new Error(`fake model server ended with ${code}`)));
  });
}
