// Start-up, welcome screen, home screen and the automatic start of a member network.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useEnv, withPage, fixture, clone } from './harness.mjs';

const env = useEnv();
const names = (calls) => calls.map((c) => c.name);

describe('start-up', () => {
  it('subscribes before asking for the state, then tells the program the language', async () => {
    const cases = [
      { locale: 'de-DE', lang: null, expect: 'de' },
      { locale: 'de-AT', lang: null, expect: 'de' },
      { locale: 'en-US', lang: null, expect: 'en' },
      { locale: 'fr-FR', lang: null, expect: 'en' },
      { locale: 'de-DE', lang: 'en', expect: 'en' },
      { locale: 'en-GB', lang: 'de', expect: 'de' },
    ];
    for (const c of cases) {
      const state = fixture('welcome');
      state.lang = c.lang;
      await withPage(env, { state, locale: c.locale }, async (p) => {
        const calls = await p.calls();
        assert.deepEqual(names(calls), ['listen:state', 'get_state', 'set_language'], JSON.stringify(c));
        assert.deepEqual(calls[2].args, { english: c.expect === 'en' });
        assert.equal(await p.page.getAttribute('html', 'lang'), c.expect);
        assert.equal(await p.page.textContent('h1'), c.expect === 'en' ? 'Welcome to Quorvel' : 'Willkommen bei Quorvel');
      });
    }
  });

  it('ignores a failing set_language', async () => {
    await withPage(env, { state: fixture('home-empty'), results: { set_language: { error: 'nope' } } }, async (p) => {
      assert.equal(await p.page.locator('.overlay').count(), 0);
      assert.ok(await p.page.isVisible('#create'));
    });
  });

  it('takes language and theme only from the first snapshot', async () => {
    const state = fixture('home-empty');
    state.lang = 'en';
    state.theme = 'dark';
    await withPage(env, { state, locale: 'de-DE' }, async (p) => {
      const later = clone(state);
      later.lang = 'de';
      later.theme = 'light';
      later.name = 'Falke2';
      await p.emit(later);
      assert.equal(await p.page.getAttribute('html', 'data-theme'), 'dark');
      assert.equal(await p.page.textContent('.tb-sub'), 'Hello, Falke2');
    });
  });
});

describe('welcome', () => {
  it('sends the trimmed name and nothing for a blank one', async () => {
    await withPage(env, { state: fixture('welcome') }, async (p) => {
      const { page } = p;
      assert.equal(await page.getAttribute('#name', 'maxlength'), '24');
      assert.equal(await page.getAttribute('#name', 'placeholder'), 'Dein Name');
      assert.equal(await page.getAttribute('#name', 'spellcheck'), 'false');
      assert.equal(await page.textContent('#go'), "Los geht's");
      await page.fill('#name', '   ');
      await page.click('#go');
      assert.deepEqual(await p.commands(), []);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'name');
      await page.fill('#name', '  Falke  ');
      await page.press('#name', 'Enter');
      assert.deepEqual(await p.commands(), [{ name: 'set_name', args: { name: 'Falke' } }]);
      // The next snapshot brings the home screen.
      const home = fixture('home-empty');
      await p.emit(home);
      assert.equal(await page.textContent('.tb-sub'), 'Hallo, Falke');
      assert.equal(await page.locator('#name').count(), 0);
    });
  });

  it('uses the typographic apostrophe in English', async () => {
    await withPage(env, { state: fixture('welcome'), locale: 'en-US' }, async (p) => {
      assert.equal(await p.page.textContent('#go'), 'Let’s go');
      assert.equal(await p.page.textContent('label[for="name"]'), 'What’s your name?');
    });
  });
});

describe('home', () => {
  it('shows the most recent network, the further ones and the footer', async () => {
    const state = fixture('home-member-first');
    await withPage(env, { state, results: { start_saved: { hold: true } } }, async (p) => {
      const { page } = p;
      await p.release('start_saved');
      assert.equal(await page.textContent('.recent .netname'), 'Freitagsrunde');
      assert.equal(await page.textContent('.recent .tag'), 'Mitglied');
      assert.equal(await page.textContent('.recent-meta'), 'Mitglied\u00a0 Deine IP 10.77.0.4');
      const start = page.locator('.recent button[data-start]');
      assert.equal(await start.getAttribute('data-start'), state.recent[0].host_id);
      assert.equal(await start.textContent(), 'Verbinden');
      assert.equal(await page.textContent('#create b'), 'Netzwerk erstellen');
      assert.equal(await page.textContent('#create .choice-text span'), 'Du bist der Host. Freunde treten mit deinem Code bei.');
      assert.equal(await page.textContent('#join b'), 'Netzwerk beitreten');
      const rows = page.locator('.more .netrow');
      assert.equal(await rows.count(), 2);
      assert.deepEqual(await rows.locator('.netrow-name').allTextContents(), ['Falkes Netzwerk', 'Netzwerk']);
      assert.deepEqual(await rows.locator('.tag').allTextContents(), ['Host', 'Mitglied']);
      assert.equal(await rows.nth(0).locator('[data-forget]').getAttribute('title'), 'Aus der Liste entfernen');
      assert.equal(await page.locator('.recent [data-forget]').count(), 0);
      assert.deepEqual(await page.locator('.footer span').allTextContents(), ['Quorvel 0.3.2', 'Virtuelles LAN über das Internet']);
    });
  });

  it('offers start again for a host network and no IP text for a member without one', async () => {
    const state = fixture('home-host-first');
    state.recent[1].my_ip = null;
    state.recent[0].name = '';
    await withPage(env, { state, locale: 'en-US' }, async (p) => {
      const { page } = p;
      assert.deepEqual(await p.commands(), [], 'a host network is never started by itself');
      assert.equal(await page.textContent('.recent button[data-start]'), 'Start again');
      assert.equal(await page.textContent('.recent .netname'), 'Network');
      assert.equal(await page.textContent('.recent .tag.accent'), 'Host');
      assert.equal(await page.textContent('.recent-meta'), 'Host\u00a0 Your IP 10.77.0.1');
      await page.click('.recent button[data-start]');
      assert.deepEqual(await p.commands(), [{ name: 'start_saved', args: { hostId: state.recent[0].host_id } }]);
    });
  });

  it('has no further list with one network and no recent card with none', async () => {
    const one = fixture('home-host-first');
    one.recent = one.recent.slice(0, 1);
    await withPage(env, { state: one }, async (p) => {
      assert.equal(await p.page.locator('.recent').count(), 1);
      assert.equal(await p.page.locator('.more').count(), 0);
    });
    await withPage(env, { state: fixture('home-empty') }, async (p) => {
      assert.equal(await p.page.locator('.recent').count(), 0);
      assert.equal(await p.page.locator('.more').count(), 0);
      assert.ok(await p.page.isVisible('#create'));
    });
  });

  it('removing a further network sends only forget_network, and a row starts its network', async () => {
    const state = fixture('home-host-first');
    state.recent.push({ ...state.recent[1], host_id: 'third', name: 'Dritte' });
    await withPage(env, { state, results: { forget_network: { error: 'ignored' } } }, async (p) => {
      const { page } = p;
      await page.click('.netrow:nth-child(2) [data-forget]');
      assert.deepEqual(await p.commands(), [{ name: 'forget_network', args: { hostId: state.recent[1].host_id } }]);
      assert.equal(await page.locator('.overlay').count(), 0, 'a failed forget shows nothing');
      await page.click('.netrow:nth-child(3) .netrow-main');
      assert.deepEqual((await p.commands()).slice(1), [{ name: 'start_saved', args: { hostId: 'third' } }]);
      // The list changes with the next snapshot.
      const next = clone(state);
      next.recent.splice(1, 1);
      await p.emit(next);
      assert.deepEqual(await page.locator('.netrow-name').allTextContents(), ['Dritte']);
    });
  });

  it('keeps the home screen when a snapshot repeats it and redraws it when the name changes', async () => {
    const state = fixture('home-host-first');
    await withPage(env, { state }, async (p) => {
      const { page } = p;
      await page.evaluate(() => { document.querySelector('.view').dataset.mark = '1'; });
      await p.emit(clone(state));
      assert.equal(await page.getAttribute('.view', 'data-mark'), '1');
      await p.emit({ ...clone(state), name: 'Habicht' });
      assert.equal(await page.getAttribute('.view', 'data-mark'), null);
      assert.equal(await page.textContent('.tb-sub'), 'Hallo, Habicht');
    });
  });
});

describe('automatic start', () => {
  it('starts a saved member network once per page load, without a spinner, with every busy button off', async () => {
    const state = fixture('home-member-first');
    await withPage(env, { state, results: { start_saved: { hold: true } } }, async (p) => {
      const { page } = p;
      assert.deepEqual(await p.commands(), [{ name: 'start_saved', args: { hostId: state.recent[0].host_id } }]);
      assert.equal(await page.locator('.spinner').count(), 0);
      const busy = await page.$$eval('[data-busy]', (els) => els.map((e) => e.disabled));
      assert.ok(busy.length >= 4 && busy.every(Boolean), 'every data-busy element is disabled');
      // A click while it runs is dropped.
      await page.locator('#create').click({ force: true });
      assert.equal(await page.locator('.overlay').count(), 0);
      // The network screen comes up while the command still runs: its leave button stays off.
      const running = fixture('network-member');
      await p.emit(running);
      assert.equal(await page.isDisabled('#leave'), true);
      await p.release('start_saved');
      assert.equal(await page.isDisabled('#leave'), false);
      // Later snapshots without a session never start anything again.
      await p.emit(state);
      await p.emit({ ...clone(state), name: 'Anders' });
      assert.equal((await p.commands()).length, 1);
      // A new page load tries again.
      await page.reload();
      await page.waitForFunction(() => window.__test && window.__test.calls.some((c) => c.name === 'start_saved'));
      assert.equal((await p.commands()).filter((c) => c.name === 'start_saved').length, 1);
      await p.release('start_saved');
    });
  });

  it('does not start without a name, with a running network or with a host network first', async () => {
    const noName = fixture('home-member-first');
    noName.name = '';
    const running = fixture('network-member');
    running.recent = fixture('home-member-first').recent;
    for (const state of [noName, running, fixture('home-host-first'), fixture('home-empty')]) {
      await withPage(env, { state }, async (p) => {
        assert.deepEqual(await p.commands(), []);
      });
    }
  });

  it('shows a failure in the error dialog over the home screen', async () => {
    await withPage(env, { state: fixture('home-member-first'), results: { start_saved: { error: 'Host nicht erreichbar' } } }, async (p) => {
      const { page } = p;
      assert.equal(await page.textContent('.overlay h2'), 'Das hat nicht geklappt');
      assert.equal(await page.textContent('.overlay .err-msg'), 'Host nicht erreichbar');
      assert.ok(await page.isVisible('#app .recent'));
      assert.equal(await page.isDisabled('#create'), false);
      await page.click('.overlay [data-close]');
      assert.equal(await page.locator('.overlay').count(), 0);
    });
  });
});
