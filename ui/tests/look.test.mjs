// Look: both themes, fonts from the page's own files, long texts, screenshots of every
// screen and dialog, and the program's own state fixtures.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useEnv, withPage, openPage, fixture, screenshot, realFixtureNames, readRealFixture, settle } from './harness.mjs';

const env = useEnv();
const LIGHT_BG = 'rgb(243, 237, 226)';
const DARK_BG = 'rgb(13, 17, 24)';

describe('themes', () => {
  it('follows the system without a theme and keeps a given theme against it', async () => {
    const cases = [
      { system: 'light', theme: null, bg: LIGHT_BG },
      { system: 'dark', theme: null, bg: DARK_BG },
      { system: 'dark', theme: 'light', bg: LIGHT_BG },
      { system: 'light', theme: 'dark', bg: DARK_BG },
    ];
    for (const c of cases) {
      const state = fixture('home-empty');
      state.theme = c.theme;
      await withPage(env, { state, colorScheme: c.system }, async (p) => {
        await p.page.waitForTimeout(250); // the background fades over .2s
        const got = await p.page.evaluate(() => [getComputedStyle(document.body).backgroundColor,
          document.documentElement.getAttribute('data-theme'), getComputedStyle(document.documentElement).colorScheme]);
        assert.deepEqual(got, [c.bg, c.theme, c.bg === DARK_BG ? 'dark' : 'light'], JSON.stringify(c));
      });
    }
  });
});

describe('document and policy', () => {
  it('has the skeleton the shell serves: app, toast and the one script last', async () => {
    await withPage(env, { state: fixture('welcome') }, async (p) => {
      const doc = await p.page.evaluate(async () => {
        const text = await (await fetch('/index.html')).text();
        const d = new DOMParser().parseFromString(text, 'text/html');
        return {
          lang: d.documentElement.lang,
          charset: d.querySelector('meta[charset]')?.getAttribute('charset'),
          viewport: d.querySelector('meta[name=viewport]').content,
          title: d.title,
          styles: Array.from(d.querySelectorAll('link[rel=stylesheet]'), (l) => l.getAttribute('href')),
          inlineStyles: d.querySelectorAll('style').length,
          body: Array.from(d.body.children, (e) => [e.tagName, e.id, e.getAttribute('role'), e.getAttribute('aria-live'), e.getAttribute('src'), e.textContent.trim()]),
        };
      });
      assert.deepEqual(doc, {
        lang: 'de', charset: 'utf-8', viewport: 'width=device-width, initial-scale=1', title: 'Quorvel', styles: ['style.css'], inlineStyles: 0,
        body: [['DIV', 'app', null, null, null, ''], ['DIV', 'toast', 'status', 'polite', null, ''], ['SCRIPT', '', null, null, 'app.js', '']],
      });
    });
  });

  it('is really under the policy: an inline script and a foreign image are refused', async () => {
    const p = await openPage(env, { state: fixture('welcome') });
    try {
      const ran = await p.page.evaluate(async () => {
        const s = document.createElement('script');
        s.textContent = 'window.__inline = 1';
        document.body.append(s);
        const img = new Image();
        img.src = 'http://127.0.0.2:9/x.png';
        document.body.append(img);
        await new Promise((r) => setTimeout(r, 100));
        return window.__inline === 1;
      });
      assert.equal(ran, false);
      const v = await p.page.evaluate(() => window.__test.violations);
      assert.ok(v.some((x) => x.startsWith('script-src')), v.join());
      assert.ok(v.some((x) => x.startsWith('img-src')), v.join());
    } finally {
      await p.close();
    }
  });
});

describe('fonts and texts', () => {
  it('draws with its own font files, loading the extended Latin file only when needed', async () => {
    const loaded = (page) => page.evaluate(async () => {
      await document.fonts.ready;
      return performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname).filter((n) => n.startsWith('/schrift/')).sort();
    });
    await withPage(env, { state: fixture('home-empty') }, async (p) => {
      assert.deepEqual(await loaded(p.page), ['/schrift/inter-latin-opsz-normal.woff2', '/schrift/jost-latin-600-normal.woff2']);
      assert.ok(await p.page.evaluate(() => document.fonts.check('600 17px Jost') && document.fonts.check('14px Inter')));
    });
    const state = fixture('home-empty');
    state.name = 'Łukasz';
    await withPage(env, { state }, async (p) => {
      assert.deepEqual(await loaded(p.page), ['/schrift/inter-latin-ext-opsz-normal.woff2', '/schrift/inter-latin-opsz-normal.woff2', '/schrift/jost-latin-600-normal.woff2']);
    });
  });

  it('cuts a long recent network name with an ellipsis and wraps a long top-bar title', async () => {
    const state = fixture('home-host-first');
    state.recent[0].name = 'Ein sehr langer Netzwerkname, der nicht passt und weitergeht';
    await withPage(env, { state }, async (p) => {
      const cut = await p.page.$eval('.recent .netname', (e) => [e.scrollWidth > e.clientWidth, getComputedStyle(e).textOverflow]);
      assert.deepEqual(cut, [true, 'ellipsis']);
    });
    const net = fixture('network-host');
    net.session.network_name = 'Ein sehr langer Netzwerkname der umbricht';
    await withPage(env, { state: net }, async (p) => {
      const lines = await p.page.$eval('.tb-title', (e) => Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight)));
      assert.ok(lines >= 2, 'the title wraps');
      const code = await p.page.$eval('.invite #code', (e) => [e.scrollWidth <= e.clientWidth, e.getBoundingClientRect().height > 30]);
      assert.deepEqual(code, [true, true], 'the code breaks inside its box');
    });
  });
});

// Every screen and dialog in both themes, as pictures in artifacts/.
describe('screenshots', () => {
  const scenes = [
    { name: 'welcome', state: () => fixture('welcome') },
    { name: 'home', state: () => fixture('home-host-first') },
    { name: 'home-starting', state: () => fixture('home-member-first'), results: { start_saved: { hold: true } } },
    { name: 'network-host', state: () => fixture('network-host') },
    { name: 'network-member', state: () => fixture('network-member') },
    {
      name: 'network-rejected',
      state: () => {
        const s = fixture('network-member');
        s.session.status = 'rejected';
        s.session.status_text = 'Der Host hat abgelehnt: Das Netzwerk ist voll.';
        s.session.peers = [];
        s.session.my_ip = null;
        return s;
      },
    },
    { name: 'network-starting', state: () => { const s = fixture('network-host'); s.session.status = 'starting'; s.session.status_text = 'Starte …'; s.session.peers = []; return s; } },
    { name: 'dialog-create', state: () => fixture('home-host-first'), act: (page) => page.click('#create') },
    { name: 'dialog-join', state: () => fixture('home-host-first'), act: async (page) => { await page.click('#join'); await page.fill('.overlay #code', 'QV-FLAZYIVM3U6COWHUDJORT57KO2AGNZH6KFN6DIMRHB7VNM6JFE5A'); } },
    { name: 'dialog-settings', state: () => fixture('home-host-first'), act: (page) => page.click('#open-settings') },
    {
      name: 'dialog-purged',
      state: () => fixture('home-host-first'),
      act: async (page) => { page.on('dialog', (d) => d.accept()); await page.click('#open-settings'); await page.click('#purge'); },
    },
    { name: 'dialog-help', state: () => fixture('network-host'), act: (page) => page.click('#open-help') },
    { name: 'dialog-error', state: () => fixture('network-member'), results: { leave: { error: 'Der Adapter konnte nicht geschlossen werden: Zugriff verweigert' } }, act: (page) => page.click('#leave') },
    { name: 'toast', state: () => fixture('network-host'), act: (page) => page.click('#copy-code') },
  ];
  for (const theme of ['light', 'dark']) {
    for (const lang of ['de', 'en']) {
      it(`${theme}, ${lang}`, async () => {
        for (const scene of scenes) {
          if (lang === 'en' && !['home', 'network-host', 'dialog-help', 'dialog-settings', 'welcome'].includes(scene.name)) continue;
          const state = scene.state();
          state.theme = theme;
          await withPage(env, { state, locale: lang === 'en' ? 'en-US' : 'de-DE', results: scene.results || {} }, async (p) => {
            if (scene.act) await scene.act(p.page);
            await settle(p.page);
            await p.page.evaluate(() => document.fonts.ready);
            await screenshot(p.page, `${scene.name}-${theme}-${lang}`);
            for (const h of await p.held()) await p.release(h);
          });
        }
      });
    }
  }
});

// What a peer row's second line must read, worked out from the row alone.
const WORDS = {
  de: { good: 'Sehr gut', ok: 'Okay', bad: 'Schwach', pending: 'Verbinde …', offline: 'Offline', direct: 'Direkt', relay: 'Über Vermittler', 'via-host': 'Über Host', network: 'Netzwerk', hello: 'Hallo, ' },
  en: { good: 'Very good', ok: 'Okay', bad: 'Weak', pending: 'Connecting …', offline: 'Offline', direct: 'Direct', relay: 'Via relay', 'via-host': 'Via host', network: 'Network', hello: 'Hello, ' },
};
const PATHS = ['direct', 'relay', 'via-host'];
const QUALITIES = ['good', 'ok', 'bad', 'pending', 'offline'];
function expectedMeta(w, peer) {
  if (!peer.online) return w.offline;
  const details = [];
  if (peer.rtt_ms !== null) details.push(`${peer.rtt_ms} ms`);
  if (PATHS.includes(peer.path)) details.push(w[peer.path]);
  return (QUALITIES.includes(peer.quality) ? w[peer.quality] : '') + (details.length ? '·' + details.join(' · ') : '');
}

describe("the program's own state fixtures", () => {
  const real = realFixtureNames();
  it('render without faults and show what they hold', { skip: real.length === 0 ? 'no fixtures from the snapshot code yet' : false }, async () => {
    for (const file of real) {
      const state = readRealFixture(file);
      const w = WORDS[state.lang === 'en' ? 'en' : 'de'];
      await withPage(env, { state }, async (p) => {
        const { page } = p;
        if (!state.name) {
          assert.ok(await page.isVisible('#name'), file);
        } else if (state.session) {
          const s = state.session;
          assert.equal(await page.textContent('.tb-title'), s.network_name || w.network, file);
          assert.equal(await page.textContent('#myip'), s.my_ip ?? '–', file);
          assert.equal(await page.locator('#peers .peer').count(), s.peers.length, file);
          assert.deepEqual(await page.$$eval('#peers .ipchip', (els) => els.map((e) => e.getAttribute('data-copy-ip'))), s.peers.map((x) => x.ip), file);
          assert.deepEqual(await page.$$eval('#peers .peer-meta', (els) => els.map((e) => e.textContent)), s.peers.map((x) => expectedMeta(w, x)), file);
          assert.equal(await page.locator('.invite').count(), s.role === 'host' ? 1 : 0, file);
          if (s.role === 'host') assert.equal(await page.textContent('.invite #code'), s.code, file);
        } else {
          assert.equal(await page.textContent('.tb-sub'), w.hello + state.name, file);
          assert.equal(await page.locator('.recent').count(), state.recent.length > 0 ? 1 : 0, file);
          assert.equal(await page.locator('.more .netrow').count(), Math.max(0, state.recent.length - 1), file);
        }
        await screenshot(page, 'fixture-' + file.replace(/\.json$/, ''));
      });
    }
  });

  it('have the same keys in the same order as the fixtures of these tests', { skip: real.length === 0 ? 'no fixtures from the snapshot code yet' : false }, () => {
    // Key paths of a snapshot: where the program and these tests disagree on a field, the page reads the wrong thing.
    const shape = (v, at, out) => {
      if (Array.isArray(v)) { for (const x of v) shape(x, at + '[]', out); return out; }
      if (v && typeof v === 'object') {
        const keys = Object.keys(v);
        const prev = out.get(at);
        if (prev) assert.deepEqual(keys, prev, 'keys at ' + at);
        else out.set(at, keys);
        for (const k of keys) shape(v[k], at + '.' + k, out);
      }
      return out;
    };
    const ours = new Map();
    for (const f of ['welcome', 'home-member-first', 'network-host', 'network-member']) shape(fixture(f), '', ours);
    for (const file of real) {
      const theirs = shape(readRealFixture(file), '', new Map());
      for (const [at, keys] of theirs) if (ours.has(at)) assert.deepEqual(keys, ours.get(at), `${file}: keys at ${at || 'top'}`);
    }
  });
});
