// The network screen: status, own IP, invitation card, peer rows, hint, copying and leaving.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useEnv, withPage, fixture, clone } from './harness.mjs';

const env = useEnv();
const RELAY_TIP = 'Eine direkte Verbindung war (noch) nicht möglich. Die Daten laufen über einen Vermittlungsserver – das funktioniert, ist aber etwas langsamer. Quorvel versucht weiter, direkt zu verbinden.';

// What each peer row shows, read from the page.
async function rows(page) {
  return page.$$eval('#peers .peer', (els) => els.map((e) => ({
    avatar: e.querySelector('.avatar').textContent,
    name: e.querySelector('.peer-name b').textContent,
    host: e.querySelector('.peer-name .tag') ? e.querySelector('.peer-name .tag').textContent : null,
    meta: e.querySelector('.peer-meta').textContent,
    tip: e.querySelector('.peer-meta').getAttribute('title'),
    bars: e.querySelector('.bars') ? e.querySelector('.bars').className : null,
    ms: e.querySelector('.ms') ? e.querySelector('.ms').className : null,
    offline: e.classList.contains('offline'),
    opacity: getComputedStyle(e).opacity,
    chip: e.querySelector('.ipchip').getAttribute('data-copy-ip'),
  })));
}

describe('network screen of a host', () => {
  it('shows name, role, status, own IP, invitation code, peers and the hint', async () => {
    const state = fixture('network-host');
    await withPage(env, { state }, async (p) => {
      const { page } = p;
      const s = state.session;
      assert.equal(await page.textContent('.tb-title'), 'Falkes Netzwerk');
      assert.equal(await page.textContent('.tb-sub'), 'Du bist der Host');
      assert.equal(await page.textContent('#status .pill'), s.status_text);
      assert.equal(await page.getAttribute('#status .dot', 'class'), 'dot good');
      assert.equal(await page.textContent('#myip'), '10.77.0.1');
      assert.equal(await page.textContent('.invite .label'), 'Einladungscode');
      assert.equal(await page.textContent('.invite #code'), s.code);
      assert.equal(await page.textContent('.invite .small b'), 'Netzwerk beitreten');
      assert.equal(await page.textContent('#leave'), 'Netzwerk beenden');
      assert.equal(await page.textContent('#howto .hint'),
        'Im Spiel oder Emulator hostest du ganz normal. Deine Freunde verbinden sich mit deiner IP 10.77.0.1.');
      assert.equal(await page.textContent('#howto b.mono'), '10.77.0.1');
      assert.deepEqual(await rows(page), [
        { avatar: 'M', name: 'Mira', host: null, meta: 'Sehr gut·23 ms · Direkt', tip: 'Eure Rechner sind direkt miteinander verbunden – der schnellste Weg.', bars: 'bars good', ms: 'ms good', offline: false, opacity: '1', chip: '10.77.0.2' },
        { avatar: 'J', name: 'jo', host: null, meta: 'Okay·74 ms · Über Vermittler', tip: RELAY_TIP, bars: 'bars ok', ms: 'ms ok', offline: false, opacity: '1', chip: '10.77.0.3' },
        { avatar: 'B', name: 'Ben', host: null, meta: 'Schwach·143 ms · Über Vermittler', tip: RELAY_TIP, bars: 'bars bad', ms: 'ms bad', offline: false, opacity: '1', chip: '10.77.0.5' },
        { avatar: 'N', name: 'Neu', host: null, meta: 'Verbinde …', tip: null, bars: 'bars pending', ms: null, offline: false, opacity: '1', chip: '10.77.0.7' },
        { avatar: 'K', name: 'Kai', host: null, meta: 'Offline', tip: null, bars: null, ms: null, offline: true, opacity: '0.55', chip: '10.77.0.9' },
      ]);
    });
  });

  it('colours the quality bars by quality', async () => {
    await withPage(env, { state: fixture('network-host') }, async (p) => {
      const colours = await p.page.$$eval('#peers .peer', (els) => els.map((e) => {
        const bars = e.querySelectorAll('.bars i');
        const dot = e.querySelector('.idle-dot');
        return bars.length ? Array.from(bars, (b) => getComputedStyle(b).backgroundColor) : ['dot', getComputedStyle(dot).backgroundColor];
      }));
      const css = await p.page.evaluate(() => {
        const probe = document.createElement('i');
        document.body.append(probe);
        const get = (v) => { probe.style.color = `var(${v})`; return getComputedStyle(probe).color; };
        const out = { good: get('--good'), ok: get('--ok'), bad: get('--bad'), empty: get('--border-strong'), idle: get('--idle') };
        probe.remove();
        return out;
      });
      assert.deepEqual(colours, [
        [css.good, css.good, css.good],
        [css.ok, css.ok, css.empty],
        [css.bad, css.empty, css.empty],
        [css.empty, css.empty, css.empty],
        ['dot', css.idle],
      ]);
    });
  });

  it('tells the empty list apart by role and shows the host hint IP while none is known', async () => {
    const state = fixture('network-host');
    state.session.peers = [];
    state.session.my_ip = null;
    state.session.status = 'starting';
    state.session.status_text = 'Starte …';
    await withPage(env, { state }, async (p) => {
      const { page } = p;
      assert.equal(await page.textContent('#peers'), 'Noch niemand da. Sobald ein Freund beitritt, erscheint er hier.');
      assert.equal(await page.textContent('#myip'), '–');
      assert.equal(await page.textContent('#howto b.mono'), '10.77.0.1');
      assert.equal(await page.getAttribute('#status .dot', 'class'), 'dot ok pulse');
    });
    const member = fixture('network-member');
    member.session.peers = [];
    await withPage(env, { state: member, locale: 'en-US' }, async (p) => {
      assert.equal(await p.page.textContent('#peers'), 'Waiting for the others …');
      assert.equal(await p.page.textContent('#howto'), '', 'no hint for a member without the host in the list');
    });
  });

  it('updates only status, own IP, peers and hint while the key stays, and redraws on a new network name', async () => {
    const state = fixture('network-host');
    await withPage(env, { state }, async (p) => {
      const { page } = p;
      await page.evaluate(() => {
        document.querySelector('#leave').dataset.mark = 'kept';
        document.querySelector('.invite #code').dataset.mark = 'kept';
      });
      await page.click('.invite #code');
      assert.equal(await page.evaluate(() => String(getSelection())), state.session.code, 'one click selects the whole code');
      const next = clone(state);
      next.session.status = 'waiting';
      next.session.status_text = 'Warte';
      next.session.peers = next.session.peers.slice(0, 1);
      next.session.peers[0].rtt_ms = 95;
      next.session.peers[0].quality = 'bad';
      await p.emit(next);
      assert.equal(await page.getAttribute('#leave', 'data-mark'), 'kept');
      assert.equal(await page.evaluate(() => String(getSelection())), state.session.code, 'selection survives the update');
      assert.equal(await page.getAttribute('#status .dot', 'class'), 'dot bad pulse');
      assert.equal(await page.textContent('#status .pill'), 'Warte');
      assert.deepEqual((await rows(page)).map((r) => r.meta), ['Schwach·95 ms · Direkt']);
      next.session.network_name = 'Neuer Name';
      await p.emit(next);
      assert.equal(await page.getAttribute('#leave', 'data-mark'), null);
      assert.equal(await page.textContent('.tb-title'), 'Neuer Name');
      next.session.network_name = '';
      await p.emit(next);
      assert.equal(await page.textContent('.tb-title'), 'Netzwerk');
    });
  });

  it('shows every status with its dot and a rejection in the error box', async () => {
    const cases = [
      ['online', 'dot good'], ['starting', 'dot ok pulse'], ['connecting', 'dot ok pulse'],
      ['waiting', 'dot bad pulse'], ['rejected', 'dot bad'], ['sleeping', 'dot'],
    ];
    const state = fixture('network-member');
    await withPage(env, { state }, async (p) => {
      const { page } = p;
      for (const [status, cls] of cases) {
        const next = clone(state);
        next.session.status = status;
        next.session.status_text = 'Text ' + status;
        await p.emit(next);
        assert.equal(await page.getAttribute('#status .dot', 'class'), cls, status);
        assert.equal(await page.textContent('#status .pill'), 'Text ' + status);
        const box = await page.locator('#howto .error-box').count();
        assert.equal(box, status === 'rejected' ? 1 : 0, status);
        if (status === 'rejected') assert.equal(await page.textContent('#howto .error-box'), 'Text rejected');
        else assert.match(await page.textContent('#howto'), /IP des Hosts: 10\.77\.0\.1\./);
      }
      const pulsing = await page.evaluate(() => document.getAnimations().some((a) => a.animationName === 'pulse'));
      assert.equal(pulsing, false, 'a steady dot for an unknown status');
    });
  });
});

describe('network screen of a member', () => {
  it('shows the host first with its tag, the path via the host and the member hint', async () => {
    const state = fixture('network-member');
    await withPage(env, { state, locale: 'en-US' }, async (p) => {
      const { page } = p;
      assert.equal(await page.textContent('.tb-sub'), 'Member');
      assert.equal(await page.locator('.invite').count(), 0);
      assert.equal(await page.textContent('#leave'), 'Leave network');
      const r = await rows(page);
      assert.deepEqual(r.map((x) => [x.name, x.host, x.meta, x.tip]), [
        ['Falke', 'Host', 'Very good·31 ms · Direct', 'Your computers are connected directly – the fastest way.'],
        ['Mira', null, 'Okay·58 ms · Via host', 'The direct connection is being set up. Until then the host forwards the data.'],
        ['jo', null, 'Offline', null],
      ]);
      assert.equal(await page.textContent('#howto'), 'In the game or emulator, connect to the host’s IP: 10.77.0.1. Clicking an IP copies it.');
    });
  });

  it('shows details only for online peers and leaves out what is missing', async () => {
    const state = fixture('network-member');
    const base = state.session.peers[1];
    const cases = [
      { peer: { online: true, rtt_ms: null, path: 'via-host', quality: 'pending' }, meta: 'Verbinde …·Über Host', bars: 'bars pending' },
      { peer: { online: true, rtt_ms: 12, path: 'none', quality: 'good' }, meta: 'Sehr gut·12 ms', bars: 'bars good' },
      { peer: { online: true, rtt_ms: 50, path: 'satellite', quality: 'strange' }, meta: '·50 ms', bars: 'bars' },
      { peer: { online: true, rtt_ms: null, path: 'none', quality: 'pending' }, meta: 'Verbinde …', bars: 'bars pending' },
      { peer: { online: false, rtt_ms: 40, path: 'direct', quality: 'good' }, meta: 'Offline', bars: null },
    ];
    await withPage(env, { state }, async (p) => {
      for (const c of cases) {
        const next = clone(state);
        next.session.peers = [{ ...base, ...c.peer }];
        await p.emit(next);
        const [r] = await rows(p.page);
        assert.equal(r.meta, c.meta, JSON.stringify(c.peer));
        assert.equal(r.bars, c.bars, JSON.stringify(c.peer));
        assert.equal(r.offline, !c.peer.online);
      }
    });
  });

  it('picks avatar colours from the id', async () => {
    const cases = [
      ['0'.repeat(64), '#a87b2c'], ['0'.repeat(63) + '1', '#9a5a3c'], ['1' + '0'.repeat(63), '#8a7a3c'], ['abc', '#6f7d4a'],
    ];
    const state = fixture('network-member');
    state.session.peers = cases.map(([id], i) => ({ ...state.session.peers[1], id, name: 'p' + i, ip: '10.77.0.' + (i + 2) }));
    await withPage(env, { state }, async (p) => {
      const got = await p.page.$$eval('#peers .avatar', (els) => els.map((e) => getComputedStyle(e).backgroundColor));
      const hex = (c) => '#' + c.match(/\d+/g).slice(0, 3).map((n) => Number(n).toString(16).padStart(2, '0')).join('');
      assert.deepEqual(got.map(hex), cases.map((c) => c[1]));
      assert.deepEqual(await p.page.$$eval('#peers .avatar', (els) => els.map((e) => e.textContent)), ['P', 'P', 'P', 'P']);
    });
  });
});

describe('copying', () => {
  it('copies own IP, code and a peer IP with their toasts, and not while no IP is known', async () => {
    const state = fixture('network-host');
    state.session.my_ip = null;
    await withPage(env, { state }, async (p) => {
      const { page } = p;
      await page.click('#copy-ip');
      assert.deepEqual(await p.commands(), [], 'nothing to copy while the own IP is unknown');
      await page.evaluate(() => { document.querySelector('#copy-ip').dataset.mark = 'kept'; });
      const next = clone(state);
      next.session.my_ip = '10.77.0.1';
      await p.emit(next);
      await page.click('#copy-ip');
      assert.equal(await page.getAttribute('#copy-ip', 'data-mark'), 'kept', 'no redraw needed');
      assert.equal(await page.textContent('#toast'), 'IP kopiert');
      assert.ok(await page.evaluate(() => document.getElementById('toast').classList.contains('show')));
      await page.click('#copy-code');
      assert.equal(await page.textContent('#toast'), 'Einladungscode kopiert');
      await page.click('#peers .peer:nth-child(2) .ipchip');
      assert.deepEqual(await p.commands(), [
        { name: 'copy_text', args: { text: '10.77.0.1' } },
        { name: 'copy_text', args: { text: state.session.code } },
        { name: 'copy_text', args: { text: '10.77.0.3' } },
      ]);
    });
  });

  it('names the label in English and shows a clipboard failure in the error dialog', async () => {
    await withPage(env, { state: fixture('network-host'), locale: 'en-US' }, async (p) => {
      const { page } = p;
      await page.click('#copy-code');
      assert.equal(await page.textContent('#toast'), 'Invitation code copied');
      await page.click('#copy-ip');
      assert.equal(await page.textContent('#toast'), 'IP copied');
      await p.setResult('copy_text', { error: 'Clipboard busy' });
      await page.click('#peers .ipchip >> nth=0');
      assert.equal(await page.textContent('.overlay h2'), 'That didn’t work');
      assert.equal(await page.textContent('.overlay .err-msg'), 'Clipboard busy');
    });
  });

  it('hides the toast 1800 ms after the last one', async () => {
    await withPage(env, { state: fixture('network-host'), clock: true }, async (p) => {
      const { page } = p;
      const shown = () => page.evaluate(() => document.getElementById('toast').classList.contains('show'));
      await page.click('#copy-ip');
      await page.clock.runFor(1000);
      await page.click('#copy-code');
      await page.clock.runFor(1700);
      assert.equal(await shown(), true, 'the second toast restarted the time');
      assert.equal(await page.textContent('#toast'), 'Einladungscode kopiert');
      await page.clock.runFor(150);
      assert.equal(await shown(), false);
    });
  });
});

describe('leaving', () => {
  it('runs leave with a spinner, drops a second click and restores the button after a failure', async () => {
    await withPage(env, { state: fixture('network-host'), results: { leave: { hold: true } } }, async (p) => {
      const { page } = p;
      await page.click('#leave');
      assert.equal(await page.locator('#leave .spinner').count(), 1);
      assert.equal(await page.isDisabled('#leave'), true);
      await page.locator('#leave').click({ force: true });
      await page.evaluate(() => document.querySelector('#leave').click());
      assert.deepEqual(await p.commands(), [{ name: 'leave', args: {} }]);
      await p.release('leave', { error: 'Stop ging schief' });
      assert.equal(await page.textContent('#leave'), 'Netzwerk beenden');
      assert.equal(await page.isDisabled('#leave'), false);
      assert.equal(await page.textContent('.overlay .err-msg'), 'Stop ging schief');
      // Success: the next snapshot brings the home screen.
      await page.click('.overlay [data-close]');
      await page.click('#leave');
      await p.release('leave');
      await p.emit(fixture('home-host-first'));
      assert.ok(await page.isVisible('#create'));
      assert.equal(await page.locator('.overlay').count(), 0);
    });
  });
});
