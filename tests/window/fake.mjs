// Starts the fake model server and answers { proc, url } once it has printed
// its address.
import { spawn } from 'node:child_process';
import path from 'node:path';

export function startFake(binDir, args) {
  const proc = spawn(path.join(binDir, 'fake_ollama'), args, { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ proc, url: out.trim() });
    });
    proc.once('exit', (code) => reject(new Error(`fake model server ended with ${code}`)));
  });
}
