// Drives the built page in Debian's Chromium with the fake bridge.
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import http from 'node:http';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '../..');
const buildDir = path.join(repo, 'frontend/build');
const fakeBridge = fs.readFileSync(path.join(repo, 'tests/kit/fake_bridge.js'), 'utf8');
export const outputDir = process.env.TOMEVA_TEST_OUTPUT ?? path.join(os.tmpdir(), 'tomeva-page-output');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.json': 'application/json' };

/** Serves the built page on a loopback port of its own. */
export async function serveBuild() {
  if (!fs.existsSync(path.join(buildDir, 'index.html'))) throw new Error(`no page build in ${buildDir}`);
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    const file = path.resolve(buildDir, rel);
    if (!file.startsWith(buildDir + path.sep)) return res.writeHead(403).end();
    try {
      const body = await fsp.readFile(file);
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

/** A fresh browser profile; answers {context, close}. */
export async function launch() {
  const profile = await fsp.mkdtemp(path.join(os.tmpdir(), 'tomeva-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1400, height: 900 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      await fsp.rm(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Opens the page with the fake bridge answering from `answers` (at the
 * address with `search` added). Answers the page once the start-up sequence
 * has subscribed to its events.
 */
export async function openPage(context, url, answers = {}, { waitForStartup = true, search = '' } = {}) {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.addInitScript(`window.__FAKE_CONFIG__ = ${JSON.stringify({ answers })};\n${fakeBridge}`);
  await page.goto(url + search);
  if (waitForStartup) await page.waitForFunction(() => window.__FAKE__?.listening.length === 9, null, { timeout: 30000 });
  return page;
}

export const calls = (page, cmd) =>
  page.evaluate((cmd) => window.__FAKE__.calls.filter((c) => !cmd || c.cmd === cmd), cmd);

export async function screenshot(page, name) {
  await fsp.mkdir(outputDir, { recursive: true });
  const file = path.join(outputDir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// The built page served and a browser started for the tests of one file:
// `open(answers, options)` opens the page with the fake bridge's answers,
// `url` is the page's address.
export function pageSession() {
  let server;
  let browser;
  const session = {
    url: null,
    open: (answers, options) => openPage(browser.context, server.url, answers, options),
  };
  before(async () => {
    server = await serveBuild();
    browser = await launch();
    session.url = server.url;
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return session;
}
