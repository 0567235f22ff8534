// Dialogs: create, join, settings with purge, help, errors; markup shown as text; the context menu.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useEnv, withPage, fixture, clone } from './harness.mjs';

const env = useEnv();

describe('create dialog', () => {
  it('presets the network name by language and selects it', async () => {
    for (const [locale, expected] of [['de-DE', 'Falkes Netzwerk'], ['en-US', 'Falke’s network']]) {
      await withPage(env, { state: fixture('home-empty'), locale }, async (p) => {
        const { page } = p;
        await page.click('#create');
        assert.equal(await page.inputValue('#netname'), expected);
        assert.deepEqual(await page.evaluate(() => {
          const i = document.activeElement;
          return [i.id, i.selectionStart, i.selectionEnd, i.maxLength];
        }), ['netname', 0, expected.length, 24]);
      });
    }
  });

  it('keeps a preset longer than 24 characters whole and sends the field unchanged, even empty', async () => {
    const state = fixture('home-empty');
    state.name = 'A'.repeat(24);
    await withPage(env, { state, results: { create_network: { hold: true } } }, async (p) => {
      const { page } = p;
      await page.click('#create');
      assert.equal(await page.inputValue('#netname'), 'A'.repeat(24) + 's Netzwerk');
      await page.fill('#netname', '');
      await page.click('.overlay #ok');
      assert.equal(await page.locator('.overlay #ok .spinner').count(), 1);
      assert.equal(await page.isDisabled('.overlay #ok'), true);
      await page.press('#netname', 'Enter');
      assert.deepEqual(await p.commands(), [{ name: 'create_network', args: { name: '' } }], 'Enter while busy does nothing');
      await p.release('create_network');
      assert.equal(await page.locator('.overlay').count(), 0, 'success closes the dialog');
    });
  });

  it('stays open with the error dialog above it when creating fails', async () => {
    await withPage(env, { state: fixture('home-empty'), results: { create_network: { error: 'Adapter fehlt' } } }, async (p) => {
      const { page } = p;
      await page.click('#create');
      await page.fill('#netname', '  LAN  ');
      await page.press('#netname', 'Enter');
      assert.deepEqual(await p.commands(), [{ name: 'create_network', args: { name: '  LAN  ' } }]);
      assert.equal(await page.locator('.overlay').count(), 2);
      assert.equal(await page.textContent('.overlay:last-child .err-msg'), 'Adapter fehlt');
      assert.equal(await page.textContent('.overlay >> nth=0 >> #ok'), 'Erstellen');
      await page.click('.overlay:last-child [data-close]');
      assert.equal(await page.inputValue('#netname'), '  LAN  ');
      await page.click('.overlay [data-close]');
      assert.equal(await page.locator('.overlay').count(), 0);
      assert.equal((await p.commands()).length, 1, 'cancel sends nothing');
    });
  });
});

describe('join dialog', () => {
  it('sends nothing for a blank code and the pasted code untrimmed otherwise', async () => {
    await withPage(env, { state: fixture('home-empty'), results: { join_network: { hold: true } } }, async (p) => {
      const { page } = p;
      await page.click('#join');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'code');
      assert.equal(await page.getAttribute('.overlay #code', 'placeholder'), 'QV-…');
      await page.click('.overlay #ok');
      await page.fill('.overlay #code', '   ');
      await page.press('.overlay #code', 'Enter');
      assert.deepEqual(await p.commands(), []);
      const code = ' QV-ABCD\tEFGH  ';
      await page.evaluate((c) => { document.querySelector('.overlay #code').value = c; }, code);
      await page.click('.overlay #ok');
      assert.deepEqual(await p.commands(), [{ name: 'join_network', args: { code } }]);
      await p.release('join_network', { error: 'Der Einladungscode ist ungültig.' });
      assert.equal(await page.locator('.overlay').count(), 2, 'the join dialog stays under the error');
      assert.equal(await page.textContent('.overlay #ok'), 'Beitreten');
      await page.click('.overlay:last-child [data-close]');
      await page.click('.overlay #ok');
      // The network screen can arrive before the command answers.
      await p.emit(fixture('network-member'));
      await p.release('join_network');
      assert.equal(await page.locator('.overlay').count(), 0);
      assert.ok(await page.isVisible('#leave'));
    });
  });
});

describe('closing dialogs', () => {
  it('closes on the backdrop, on Escape with the focus inside and on data-close buttons', async () => {
    await withPage(env, { state: fixture('home-empty') }, async (p) => {
      const { page } = p;
      await page.click('#open-help');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('.overlay').count(), 1, 'Escape with the focus on the top bar button');
      await page.click('.overlay .dialog h2');
      assert.equal(await page.locator('.overlay').count(), 1, 'a press inside the box keeps it');
      await page.mouse.move(5, 5);
      await page.mouse.down();
      await page.mouse.up();
      assert.equal(await page.locator('.overlay').count(), 0, 'a press on the backdrop closes');
      await page.click('#join');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('.overlay').count(), 0, 'Escape in the join input');
      await page.click('#open-settings');
      await page.click('.overlay .icon-btn[data-close]');
      assert.equal(await page.locator('.overlay').count(), 0);
      assert.deepEqual(await p.commands(), []);
    });
  });
});

describe('settings dialog', () => {
  it('shows name, version and data folder and saves the name unchanged with a toast', async () => {
    const state = fixture('home-empty');
    await withPage(env, { state }, async (p) => {
      const { page } = p;
      await page.click('#open-settings');
      assert.equal(await page.textContent('.overlay h2.grow'), 'Einstellungen');
      assert.equal(await page.textContent('.overlay label[for="myname"]'), 'Dein Name');
      assert.equal(await page.inputValue('#myname'), 'Falke');
      assert.equal(await page.textContent('.overlay .dialog > .small.muted:last-child'), 'Quorvel 0.3.2Daten: ' + state.data_dir);
      await page.fill('#myname', ' Habicht ');
      await page.press('#myname', 'Enter');
      assert.deepEqual(await p.commands(), [], 'no Enter action in the settings');
      await page.click('#save-name');
      assert.deepEqual(await p.commands(), [{ name: 'set_name', args: { name: ' Habicht ' } }]);
      assert.equal(await page.textContent('#toast'), 'Name gespeichert. Gilt ab dem nächsten Verbinden.');
      // The home screen beneath is redrawn; the dialog stays.
      await p.emit({ ...clone(state), name: 'Habicht' });
      assert.equal(await page.textContent('.tb-sub'), 'Hallo, Habicht');
      assert.equal(await page.locator('.overlay #myname').count(), 1);
    });
  });

  it('asks before purging, sends nothing on cancel and shows the result on success', async () => {
    await withPage(env, { state: fixture('network-host'), results: { purge: { hold: true } } }, async (p) => {
      const { page } = p;
      const asked = [];
      let answer = false;
      page.on('dialog', (d) => { asked.push([d.type(), d.message()]); return answer ? d.accept() : d.dismiss(); });
      await page.click('#open-settings');
      await page.click('#purge');
      assert.deepEqual(asked, [['confirm', 'Quorvel jetzt vollständig aus Linux entfernen? Eine laufende Verbindung wird dabei beendet.']]);
      assert.deepEqual(await p.commands(), []);
      answer = true;
      await page.click('#purge');
      assert.deepEqual(await p.commands(), [{ name: 'purge', args: {} }]);
      assert.equal(await page.locator('#purge .spinner').count(), 1);
      assert.equal(await page.isDisabled('#leave'), true);
      await p.release('purge');
      assert.equal(await page.locator('#purge').count(), 0, 'the settings dialog closed');
      assert.equal(await page.textContent('.overlay h2'), 'Alles entfernt');
      assert.match(await page.textContent('.overlay p'), /^Netzwerkkarte, Treiber und Firewall-Regel/);
      await page.click('.overlay [data-close]');
      assert.equal(await page.locator('.overlay').count(), 0);
    });
  });

  it('keeps the settings open when purging fails', async () => {
    await withPage(env, { state: fixture('home-empty'), results: { purge: { error: 'nft fehlt' } }, locale: 'en-US' }, async (p) => {
      const { page } = p;
      page.on('dialog', (d) => d.accept());
      await page.click('#open-settings');
      assert.equal(await page.textContent('#purge'), 'Remove everything from Linux');
      await page.click('#purge');
      assert.equal(await page.locator('.overlay').count(), 2);
      assert.equal(await page.textContent('.overlay:last-child .err-msg'), 'nft fehlt');
      assert.equal(await page.textContent('#purge'), 'Remove everything from Linux');
    });
  });
});

describe('help dialog', () => {
  it('shows the six entries of the page language with the first one open', async () => {
    const cases = [
      { locale: 'de-DE', title: 'Hilfe', first: 'Was gebe ich im Spiel oder Emulator ein?', last: /Es bleibt nichts zurück\.$/, dorvane: false },
      { locale: 'en-US', title: 'Help', first: 'What do I enter in the game or emulator?', last: /Dorvane does this for you\.$/, dorvane: true },
    ];
    for (const c of cases) {
      await withPage(env, { state: fixture('home-empty'), locale: c.locale }, async (p) => {
        const { page } = p;
        await page.click('#open-help');
        const info = await page.$$eval('.overlay details', (els) => els.map((d) => [d.open, d.querySelector('summary').textContent, d.querySelector('.answer').textContent]));
        assert.equal(await page.textContent('.overlay h2'), c.title);
        assert.equal(info.length, 6);
        assert.deepEqual(info.map((i) => i[0]), [true, false, false, false, false, false]);
        assert.equal(info[0][1], c.first);
        assert.match(info[5][2], c.last);
        assert.equal(info[5][2].includes('Dorvane'), c.dorvane);
        // Markup inside the answers takes effect: bold words, lists and coloured dots.
        assert.ok(await page.locator('.overlay .answer b.mono').count() >= 5);
        assert.equal(await page.locator('.overlay details:nth-child(4) li').count(), 4);
        assert.equal(await page.locator('.overlay details:nth-child(4) li span[style]').count(), 3);
        await page.click('.overlay details:nth-child(2) summary');
        assert.equal(await page.evaluate(() => document.querySelectorAll('.overlay details')[1].open), true);
      });
    }
  });
});

describe('error dialog', () => {
  it('shows a string, an error message or the text form of the error', async () => {
    const cases = [
      { error: 'Kaputt', text: 'Kaputt' },
      { error: { message: 'Mit Nachricht' }, text: 'Mit Nachricht' },
      { error: { message: '' }, text: '[object Object]' },
      { error: 42, text: '42' },
    ];
    for (const c of cases) {
      await withPage(env, { state: fixture('network-member'), results: { leave: { error: c.error } } }, async (p) => {
        await p.page.click('#leave');
        assert.equal(await p.page.textContent('.overlay .err-msg'), c.text, JSON.stringify(c.error));
        assert.equal(await p.page.evaluate(() => document.activeElement === document.body || document.activeElement.id === 'leave'), true, 'the error dialog takes no focus');
      });
    }
  });
});

describe('markup from the program is shown as text', () => {
  it('in names, network names, status texts, addresses, folders and errors', async () => {
    const evil = '<img src=x onerror="window.__pwned=1"><b>x</b>&amp;';
    const state = fixture('network-member');
    state.name = evil;
    state.version = evil;
    state.data_dir = evil;
    state.session.network_name = evil;
    state.session.status_text = evil;
    state.session.peers[0].name = evil;
    state.session.peers[0].ip = evil;
    state.session.my_ip = evil;
    await withPage(env, { state, results: { leave: { error: evil } } }, async (p) => {
      const { page } = p;
      assert.equal(await page.textContent('.tb-title'), evil);
      assert.equal(await page.textContent('#status .pill'), evil);
      assert.equal(await page.textContent('#myip'), evil);
      assert.equal(await page.textContent('#peers .peer-name b'), evil);
      assert.equal(await page.textContent('#peers .ipchip'), evil);
      assert.equal(await page.getAttribute('#peers .ipchip', 'data-copy-ip'), evil);
      assert.equal(await page.textContent('#howto b.mono'), evil);
      await page.click('#leave');
      assert.equal(await page.textContent('.overlay .err-msg'), evil);
      await page.click('.overlay [data-close]');
      await page.click('#open-settings');
      assert.equal(await page.textContent('#datadir'), evil);
      assert.equal(await page.inputValue('#myname'), evil);
      const rejected = clone(state);
      rejected.session.status = 'rejected';
      await p.emit(rejected);
      assert.equal(await page.textContent('#howto .error-box'), evil);
      assert.equal(await page.locator('img:not(.logo-small):not(.logo-big)').count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    });
    const home = fixture('home-member-first');
    home.name = evil;
    home.recent[0].name = evil;
    home.recent[0].my_ip = evil;
    home.recent[1].name = evil;
    await withPage(env, { state: home, results: { start_saved: { hold: true } } }, async (p) => {
      const { page } = p;
      assert.equal(await page.textContent('.tb-sub'), 'Hallo, ' + evil);
      assert.equal(await page.textContent('.recent .netname'), evil);
      assert.equal(await page.textContent('.recent-meta'), 'Mitglied\u00a0 Deine IP ' + evil);
      assert.equal(await page.textContent('.netrow-name >> nth=0'), evil);
      await p.release('start_saved');
      await page.click('#create');
      assert.equal(await page.inputValue('#netname'), evil + 's Netzwerk');
      assert.equal(await page.locator('img:not(.logo-small):not(.logo-big)').count(), 0);
    });
  });
});

describe('context menu', () => {
  it('is kept only on inputs, the code box and the own IP', async () => {
    await withPage(env, { state: fixture('network-host') }, async (p) => {
      const { page } = p;
      const prevented = (sel) => page.evaluate((s) => {
        const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        document.querySelector(s).dispatchEvent(e);
        return e.defaultPrevented;
      }, sel);
      const cases = [['#leave', true], ['.tb-title', true], ['#peers .peer', true], ['.invite #code', false], ['#myip', false]];
      for (const [sel, expected] of cases) assert.equal(await prevented(sel), expected, sel);
      await page.click('#open-settings');
      assert.equal(await prevented('#myname'), false);
      assert.equal(await prevented('#datadir'), true);
    });
  });
});
