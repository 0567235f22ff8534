// Shared fixture of the page tests: serves the real ui/ files on loopback under the
// shell's content security policy, drives Debian's Chromium and injects a test bridge.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '..');
export const ARTIFACTS = path.join(here, 'artifacts');
const REAL_FIXTURES = path.resolve(UI_DIR, '..', 'testing', 'state-fixtures');
const OWN_FIXTURES = path.join(here, 'fixtures');

// The files the shell embeds; nothing else may be needed by the page.
export const ASSETS = [
  '/index.html', '/style.css', '/app.js', '/logo.png',
  '/schrift/inter-latin-opsz-normal.woff2', '/schrift/inter-latin-ext-opsz-normal.woff2',
  '/schrift/jost-latin-600-normal.woff2', '/schrift/OFL-inter.txt', '/schrift/OFL-jost.txt',
];
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png', '.woff2': 'font/woff2', '.txt': 'text/plain; charset=utf-8',
};
export const BASE_POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// The policy of index.html as the shell sends it: the configured policy plus a
// script-src with 'self' and the hash of app.js.
export function pagePolicy() {
  const digest = crypto.createHash('sha256').update(fs.readFileSync(path.join(UI_DIR, 'app.js'))).digest('base64');
  return `${BASE_POLICY}; script-src 'self' 'sha256-${digest}'`;
}

export async function startServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    let p = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    if (p.endsWith('/') && p.length > 1) p = p.slice(0, -1);
    if (p === '/' || p === '') p = '/index.html';
    requests.push(p);
    if (!ASSETS.includes(p)) { res.writeHead(404); res.end(); return; }
    const headers = { 'Content-Type': TYPES[path.extname(p)] || 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (p.endsWith('.html')) headers['Content-Security-Policy'] = pagePolicy();
    res.writeHead(200, headers);
    res.end(fs.readFileSync(path.join(UI_DIR, p)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, origin: `http://127.0.0.1:${port}`, requests, close: () => new Promise((r) => server.close(r)) };
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.QUORVEL_CHROMIUM || '/usr/bin/chromium',
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
}

// Runs in the page before app.js: a stand-in for the shell's `window.quorvel`.
// It records every call, answers get_state with the given snapshot, and answers
// the other commands with null, a set value or error, or holds them until released.
function testBridge(cfg) {
  const calls = [];
  const listeners = {};
  const results = cfg.results || {};
  const held = [];
  let snapshot = cfg.state;
  const copyOf = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  window.__test = {
    calls,
    violations: [],
    pageErrors: [],
    setResult(name, r) { if (r === null) delete results[name]; else results[name] = r; },
    setState(s) { snapshot = s; },
    emit(event, payload) { for (const h of listeners[event] || []) h(copyOf(payload)); },
    heldNames() { return held.map((h) => h.name); },
    release(name, r) {
      const i = held.findIndex((h) => h.name === name);
      if (i < 0) throw new Error('nothing held for ' + name);
      const [h] = held.splice(i, 1);
      if (r && 'error' in r) h.reject(r.error); else h.resolve(r && 'value' in r ? r.value : null);
    },
  };
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__test.violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
  window.addEventListener('error', (e) => window.__test.pageErrors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => window.__test.pageErrors.push('unhandled: ' + String(e.reason)));
  window.quorvel = {
    invoke(name, args) {
      calls.push({ name, args: copyOf(args) ?? null });
      const r = results[name];
      if (r && r.hold) return new Promise((resolve, reject) => held.push({ name, resolve, reject }));
      if (r && 'error' in r) return Promise.reject(r.error);
      if (r && 'value' in r) return Promise.resolve(copyOf(r.value));
      if (name === 'get_state') return Promise.resolve(copyOf(snapshot));
      return Promise.resolve(null);
    },
    listen(event, handler) {
      calls.push({ name: 'listen:' + event, args: null });
      (listeners[event] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

// Opens the page in a fresh context. `state` is what get_state answers.
export async function openPage(env, { state, locale = 'de-DE', colorScheme = 'light', results = {}, clock = false } = {}) {
  const context = await env.browser.newContext({ viewport: { width: 460, height: 720 }, locale, colorScheme });
  context.setDefaultTimeout(5000);
  const page = await context.newPage();
  const foreign = [];
  page.on('request', (req) => {
    const u = req.url();
    if (!u.startsWith(env.server.origin) && !u.startsWith('data:')) foreign.push(u);
  });
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  if (clock) await page.clock.install();
  await page.addInitScript(testBridge, { state, results });
  await page.goto(env.server.url);
  await page.waitForFunction(() => window.__test.calls.some((c) => c.name === 'get_state'));
  await settle(page);
  const api = {
    page,
    context,
    foreign,
    consoleErrors,
    calls: () => page.evaluate(() => window.__test.calls.slice()),
    commands: async () => (await api.calls()).filter((c) => !c.name.startsWith('listen:') && c.name !== 'get_state' && c.name !== 'set_language'),
    emit: async (s) => { await page.evaluate((x) => window.__test.emit('state', x), s); await settle(page); },
    setResult: (name, r) => page.evaluate(([n, x]) => window.__test.setResult(n, x), [name, r]),
    release: async (name, r) => { await page.evaluate(([n, x]) => window.__test.release(n, x), [name, r ?? null]); await settle(page); },
    held: () => page.evaluate(() => window.__test.heldNames()),
    // Checks that nothing broke the policy, failed or left the machine, then closes.
    close: async () => {
      const v = await page.evaluate(() => ({ violations: window.__test.violations, errors: window.__test.pageErrors }));
      await context.close();
      return { ...v, foreign, consoleErrors };
    },
  };
  return api;
}

// Lets pending promise callbacks and one animation frame run.
export async function settle(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  // Let the fade-in animations finish so the picture shows the resting state.
  await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));
  await page.screenshot({ path: path.join(ARTIFACTS, name + '.png') });
}

// Snapshot fixtures: the program's own ones where they exist, else ours.
export function realFixtureNames() {
  try { return fs.readdirSync(REAL_FIXTURES).filter((f) => f.endsWith('.json')).sort(); } catch { return []; }
}
export function readRealFixture(file) {
  return JSON.parse(fs.readFileSync(path.join(REAL_FIXTURES, file), 'utf8'));
}
export function fixture(name) {
  return JSON.parse(fs.readFileSync(path.join(OWN_FIXTURES, name + '.json'), 'utf8'));
}
export const clone = (v) => JSON.parse(JSON.stringify(v));

// One server and one browser per test file; every page is checked on close.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
export function useEnv() {
  const env = { server: null, browser: null };
  before(async () => {
    env.server = await startServer();
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

// Opens a page, runs the body and checks that the page broke no policy, threw
// nothing and reached nothing outside the test server.
export async function withPage(env, opts, body) {
  const p = await openPage(env, opts);
  let report;
  try {
    await body(p);
  } finally {
    report = await p.close();
  }
  assert.deepEqual(report.violations, [], 'content security policy violations');
  assert.deepEqual(report.errors, [], 'script errors');
  assert.deepEqual(report.foreign, [], 'requests outside the page');
  assert.deepEqual(report.consoleErrors.filter((e) => !/favicon|404/.test(e)), [], 'console errors');
}
