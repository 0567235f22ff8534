// Quorvel page script: keeps the last state snapshot, draws the screen and
// runs the program's commands through the bridge `window.quorvel`.
'use strict';

(function () {

const T = {
  de: {
    copied: "Kopiert",
    copiedX: "{0} kopiert",
    help: "Hilfe",
    settings: "Einstellungen",
    qGood: "Sehr gut",
    qOk: "Okay",
    qBad: "Schwach",
    qPending: "Verbinde …",
    qOffline: "Offline",
    pDirect: "Direkt",
    pDirectTip: "Eure Rechner sind direkt miteinander verbunden – der schnellste Weg.",
    pRelay: "Über Vermittler",
    pRelayTip: "Eine direkte Verbindung war (noch) nicht möglich. Die Daten laufen über einen Vermittlungsserver – das funktioniert, ist aber etwas langsamer. Quorvel versucht weiter, direkt zu verbinden.",
    pViaHost: "Über Host",
    pViaHostTip: "Die direkte Verbindung wird gerade aufgebaut. Bis dahin leitet der Host die Daten weiter.",
    welcome: "Willkommen bei Quorvel",
    welcomeText: "Spiele mit Freunden über das Internet, als säßet ihr im selben Netzwerk. Ganz ohne Router-Einstellungen.",
    yourName: "Wie heißt du?",
    namePlaceholder: "Dein Name",
    go: "Los geht's",
    host: "Host",
    member: "Mitglied",
    yourIpX: "Deine IP {0}",
    noIp: "Noch keine IP",
    recent: "Zuletzt verwendet",
    network: "Netzwerk",
    startAgain: "Wieder starten",
    connect: "Verbinden",
    removeFromList: "Aus der Liste entfernen",
    helloX: "Hallo, {0}",
    createChoice: "Netzwerk erstellen</b><span>Du bist der Host. Freunde treten mit deinem Code bei.",
    joinChoice: "Netzwerk beitreten</b><span>Mit dem Einladungscode eines Freundes.",
    moreNetworks: "Weitere Netzwerke",
    tagline: "Virtuelles LAN über das Internet",
    youAreHost: "Du bist der Host",
    yourQuorvelIp: "Deine IP im Quorvel-Netz",
    copyIp: "IP kopieren",
    copy: "Kopieren",
    inviteCodeDivs: "Einladungscode</div></div>",
    copyCode: "Code kopieren",
    inviteHint: "Schicke den Code deinen Freunden. Sie klicken in Quorvel auf <b>Netzwerk beitreten</b> und fügen ihn ein. Das musst du nur einmal machen.",
    inNetworkDiv: "Im Netzwerk</div>",
    endNetwork: "Netzwerk beenden",
    leaveNetwork: "Netzwerk verlassen",
    ip: "IP",
    inviteCode: "Einladungscode",
    nobodyYet: "Noch niemand da. Sobald ein Freund beitritt, erscheint er hier.",
    waitingOthers: "Warte auf die anderen …",
    howtoHostX: "Im Spiel oder Emulator hostest du ganz normal. Deine Freunde verbinden sich mit deiner IP {0}.",
    howtoMemberX: "Im Spiel oder Emulator verbindest du dich mit der IP des Hosts: {0}. Ein Klick auf eine IP kopiert sie.",
    createTitleH2: "<h2>Netzwerk erstellen</h2>",
    networkName: "Name des Netzwerks",
    networkOfX: "{0}s Netzwerk",
    createHint: "Du bist der Host. Danach bekommst du einen Einladungscode für deine Freunde.",
    cancel: "Abbrechen",
    create: "Erstellen",
    joinTitleH2: "<h2>Netzwerk beitreten</h2>",
    joinHint: "Den Code bekommst du vom Host. Einfach mit Strg+V einfügen.",
    join: "Beitreten",
    settingsTitleH2: "<h2 class=\"grow\">Einstellungen</h2>",
    yourNameLabel: "<label for=\"myname\">Dein Name</label>",
    save: "Speichern",
    purgeTitleH2: "<h2>Quorvel restlos entfernen</h2>",
    purgeText: "Entfernt die virtuelle Netzwerkkarte, ihren Treiber und die Firewall-Regel aus Linux. Danach kannst du den Quorvel-Ordner einfach löschen. Es bleibt nichts zurück.",
    purgeButton: "Alles aus Linux entfernen",
    data: "Daten",
    nameSaved: "Name gespeichert. Gilt ab dem nächsten Verbinden.",
    purgeConfirm: "Quorvel jetzt vollständig aus Linux entfernen? Eine laufende Verbindung wird dabei beendet.",
    purgedTitleH2: "<h2>Alles entfernt</h2>",
    purgedText: "Netzwerkkarte, Treiber und Firewall-Regel sind aus Linux entfernt. Du kannst Quorvel jetzt schließen und den Ordner löschen, oder es einfach weiter benutzen.",
    ok: "Okay",
    helpTitleH2: "<h2 class=\"grow\">Hilfe</h2>",
    failedTitleH2: "<h2>Das hat nicht geklappt</h2>",
  },
  en: {
    copied: "Copied",
    copiedX: "{0} copied",
    help: "Help",
    settings: "Settings",
    qGood: "Very good",
    qOk: "Okay",
    qBad: "Weak",
    qPending: "Connecting …",
    qOffline: "Offline",
    pDirect: "Direct",
    pDirectTip: "Your computers are connected directly – the fastest way.",
    pRelay: "Via relay",
    pRelayTip: "A direct connection wasn’t possible (yet). The data runs through a relay server – it works but is a bit slower. Quorvel keeps trying to connect directly.",
    pViaHost: "Via host",
    pViaHostTip: "The direct connection is being set up. Until then the host forwards the data.",
    welcome: "Welcome to Quorvel",
    welcomeText: "Play with friends over the internet as if you were on the same network. No router settings needed.",
    yourName: "What’s your name?",
    namePlaceholder: "Your name",
    go: "Let’s go",
    host: "Host",
    member: "Member",
    yourIpX: "Your IP {0}",
    noIp: "No IP yet",
    recent: "Recently used",
    network: "Network",
    startAgain: "Start again",
    connect: "Connect",
    removeFromList: "Remove from list",
    helloX: "Hello, {0}",
    createChoice: "Create network</b><span>You’re the host. Friends join with your code.",
    joinChoice: "Join network</b><span>With a friend’s invitation code.",
    moreNetworks: "More networks",
    tagline: "Virtual LAN over the internet",
    youAreHost: "You’re the host",
    yourQuorvelIp: "Your IP in the Quorvel network",
    copyIp: "Copy IP",
    copy: "Copy",
    inviteCodeDivs: "Invitation code</div></div>",
    copyCode: "Copy code",
    inviteHint: "Send the code to your friends. In Quorvel they click <b>Join network</b> and paste it. You only need to do this once.",
    inNetworkDiv: "In the network</div>",
    endNetwork: "End network",
    leaveNetwork: "Leave network",
    ip: "IP",
    inviteCode: "Invitation code",
    nobodyYet: "Nobody here yet. As soon as a friend joins, they appear here.",
    waitingOthers: "Waiting for the others …",
    howtoHostX: "In the game or emulator you host as usual. Your friends connect to your IP {0}.",
    howtoMemberX: "In the game or emulator, connect to the host’s IP: {0}. Clicking an IP copies it.",
    createTitleH2: "<h2>Create network</h2>",
    networkName: "Network name",
    networkOfX: "{0}’s network",
    createHint: "You’re the host. You’ll then get an invitation code for your friends.",
    cancel: "Cancel",
    create: "Create",
    joinTitleH2: "<h2>Join network</h2>",
    joinHint: "You get the code from the host. Just paste it with Ctrl+V.",
    join: "Join",
    settingsTitleH2: "<h2 class=\"grow\">Settings</h2>",
    yourNameLabel: "<label for=\"myname\">Your name</label>",
    save: "Save",
    purgeTitleH2: "<h2>Remove Quorvel completely</h2>",
    purgeText: "Removes the virtual network adapter, its driver and the firewall rule from Linux. Afterwards you can simply delete the Quorvel folder. Nothing is left behind.",
    purgeButton: "Remove everything from Linux",
    data: "Data",
    nameSaved: "Name saved. Applies from the next connection.",
    purgeConfirm: "Remove Quorvel completely from Linux now? An active connection will be ended.",
    purgedTitleH2: "<h2>Everything removed</h2>",
    purgedText: "Network adapter, driver and firewall rule have been removed from Linux. You can close Quorvel now and delete the folder – or simply keep using it.",
    ok: "Okay",
    helpTitleH2: "<h2 class=\"grow\">Help</h2>",
    failedTitleH2: "<h2>That didn’t work</h2>",
  },
};

const HELP_DE = [
  { q: "Was gebe ich im Spiel oder Emulator ein?", a: [
    ["p", "Wer <b>hostet</b>, startet im Spiel/Emulator ganz normal „Netplay hosten“ bzw. „Server erstellen“."],
    ["p", "Wer sich <b>verbindet</b>, gibt als Adresse die <b>Quorvel-IP des Hosts</b> ein. Der Host hat immer <b class=\"mono\">10.77.0.1</b>."],
    ["p", "Ein Klick auf eine IP in Quorvel kopiert sie. Im Spiel dann einfach mit <b>Strg+V</b> einfügen."],
  ] },
  { q: "Der Emulator will zusätzlich einen „Port“. Was ist das?", a: [
    ["p", "Die <b>IP</b> ist die Hausadresse, also welcher Rechner. Der <b>Port</b> ist die Wohnungstür, also welches Programm auf diesem Rechner."],
    ["p", "Den Port legt <b>der Emulator</b> fest, nicht Quorvel. Er steht meist schon voreingestellt in den Netplay-Einstellungen, z. B.:"],
    ["ul", [
      "RetroArch: <b class=\"mono\">55435</b>",
      "Snes9x: <b class=\"mono\">6096</b>",
      "ZSNES: <b class=\"mono\">7845</b>",
    ]],
    ["p", "<b>Wichtig:</b> Host und Mitspieler müssen <b>dieselbe Zahl</b> eingeben. Will das Programm alles in einem Feld, schreibt man es mit Doppelpunkt: <b class=\"mono\">10.77.0.1:55435</b>"],
  ] },
  { q: "Welchen Port soll ich nehmen? Sind manche gesperrt?", a: [
    ["p", "<b>Mit Quorvel sind alle Ports gleich offen.</b> Gesperrte Ports und Portfreigaben betreffen nur den Weg übers normale Internet, also deinen Router. Der bekommt vom Spiel aber nichts mit, weil alles durch den verschlüsselten Quorvel-Tunnel läuft."],
    ["p", "Darum gilt einfach:"],
    ["ul", [
      "Am besten die <b>voreingestellte Zahl</b> des Emulators lassen.",
      "Wenn du selbst wählst: eine Zahl zwischen <b>1024 und 49151</b>. Die Zahlen darunter sind für Windows reserviert.",
      "Beide müssen dieselbe Zahl eingeben.",
    ]],
  ] },
  { q: "Was bedeuten Direkt, Über Vermittler und die Balken?", a: [
    ["ul", [
      "<b>Direkt:</b> Eure Rechner sind direkt verbunden. Das ist der schnellste Weg.",
      "<b>Über Vermittler:</b> Eine direkte Verbindung klappt (noch) nicht, die Daten laufen verschlüsselt über einen Vermittlungsserver. Es funktioniert, ist aber etwas langsamer. Quorvel versucht weiter, direkt zu verbinden.",
      "<b>Über Host:</b> Die direkte Verbindung zwischen zwei Mitspielern wird gerade aufgebaut. So lange leitet der Host die Daten weiter.",
      "<b>Die Zahl in ms</b> ist die Latenz, also wie lange ein Datenpaket hin und zurück braucht. Kleiner ist besser. <br><span style=\"color:var(--good)\">●</span> bis 50 ms: sehr gut, man merkt praktisch nichts<br><span style=\"color:var(--ok)\">●</span> 51–90 ms: okay, gut spielbar<br><span style=\"color:var(--bad)\">●</span> über 90 ms: schwach, Verzögerung spürbar",
    ]],
  ] },
  { q: "Es verbindet nicht. Was kann ich tun?", a: [
    ["ul", [
      "Läuft Quorvel beim <b>Host</b> und steht dort „Bereit“?",
      "Steht dein Mitspieler in der Liste „Im Netzwerk“? Wenn ja, funktioniert Quorvel. Dann liegt es an den Einstellungen im Spiel.",
      "Gleiche <b>IP</b> und gleicher <b>Port</b> eingegeben? Gleiche <b>Emulator-Version</b> und gleiches Spiel (ROM)?",
      "Läuft beim Host eine Firewall (etwa ufw oder firewalld)? Dann dort den Emulator ins Netzwerk <b>zulassen</b>.",
      "Verbindungstest: ein Terminal öffnen (etwa mit Strg+Alt+T), dann <b class=\"mono\">ping -c 4 10.77.0.1</b> eingeben. Kommen Antworten, steht die Verbindung.",
    ]],
  ] },
  { q: "Wie entferne ich Quorvel wieder komplett?", a: [
    ["p", "Unter <b>Einstellungen → Alles aus Linux entfernen</b> werden Netzwerkkarte, Treiber und Firewall-Regel gelöscht. Danach Quorvel schließen und den Ordner löschen. Es bleibt nichts zurück."],
  ] },
];

const HELP_EN = [
  { q: "What do I enter in the game or emulator?", a: [
    ["p", "Whoever <b>hosts</b> simply starts “Host netplay” or “Create server” in the game/emulator as usual."],
    ["p", "Whoever <b>connects</b> enters the <b>host’s Quorvel IP</b> as the address. The host always has <b class=\"mono\">10.77.0.1</b>."],
    ["p", "Clicking an IP in Quorvel copies it. Paste it in the game with <b>Ctrl+V</b>."],
  ] },
  { q: "The emulator also wants a “port”. What’s that?", a: [
    ["p", "The <b>IP</b> is the street address – which computer. The <b>port</b> is the door – which program on that computer."],
    ["p", "The port is set by <b>the emulator</b>, not Quorvel. It’s usually preset in the netplay settings, e.g.:"],
    ["ul", [
      "RetroArch: <b class=\"mono\">55435</b>",
      "Snes9x: <b class=\"mono\">6096</b>",
      "ZSNES: <b class=\"mono\">7845</b>",
    ]],
    ["p", "<b>Important:</b> host and players must enter <b>the same number</b>. If the program wants everything in one field, use a colon: <b class=\"mono\">10.77.0.1:55435</b>"],
  ] },
  { q: "Which port should I use? Are some blocked?", a: [
    ["p", "<b>With Quorvel every port is equally open.</b> Blocked ports and port forwarding only concern the normal way through the internet, i.e. your router – and it never sees the game, because everything runs through the encrypted Quorvel tunnel."],
    ["ul", [
      "Best: keep the emulator’s <b>preset number</b>.",
      "If you choose yourself: a number between <b>1024 and 49151</b>; lower numbers are reserved by Windows.",
      "Both must enter the same number.",
    ]],
  ] },
  { q: "What do Direct, Via relay and the bars mean?", a: [
    ["ul", [
      "<b>Direct:</b> your computers are connected directly – the fastest way.",
      "<b>Via relay:</b> a direct connection isn’t possible (yet); the data runs encrypted through a relay server. It works but is a bit slower. Quorvel keeps trying to connect directly.",
      "<b>Via host:</b> the direct connection between two players is being set up. Until then the host forwards the data.",
      "<b>The number in ms</b> is the latency – how long a packet takes there and back. Lower is better.<br><span style=\"color:var(--good)\">●</span> up to 50 ms: very good<br><span style=\"color:var(--ok)\">●</span> 51–90 ms: okay, very playable<br><span style=\"color:var(--bad)\">●</span> over 90 ms: weak, delay noticeable",
    ]],
  ] },
  { q: "It doesn’t connect. What can I do?", a: [
    ["ul", [
      "Is Quorvel running on the <b>host</b> and does it say “Ready”?",
      "Is your friend listed under “In the network”? Then Quorvel works – check the game settings.",
      "Same <b>IP</b> and same <b>port</b>? Same <b>emulator version</b> and same game (ROM)?",
      "Does the host run a firewall (such as ufw or firewalld)? Then <b>allow</b> the emulator to use the network there.",
      "Connection test: open a terminal (for example with Ctrl+Alt+T), then type <b class=\"mono\">ping -c 4 10.77.0.1</b>. Replies mean the connection works.",
    ]],
  ] },
  { q: "How do I remove Quorvel completely?", a: [
    ["p", "<b>Settings → Remove everything from Linux</b> deletes the network adapter, driver and firewall rule. If you installed Quorvel through Dorvane, simply remove it there – Dorvane does this for you."],
  ] },
];

const AVATAR_COLORS = ['#a87b2c', '#9a5a3c', '#6f7d4a', '#4f6b8a', '#7a5a7e', '#a0563f', '#5a7f74', '#8a7a3c'];

const ICON_PATHS = {
  plus: '<path d="M12 5v14M5 12h14"/>',
  join: '<path d="M14 3.5h4.5a2 2 0 0 1 2 2v13a2 2 0 0 1-2 2H14"/><path d="M9.5 7.5 14 12l-4.5 4.5"/><path d="M14 12H3.5"/>',
  chevron: '<path d="M9.5 6l6 6-6 6"/>',
  copy: '<rect x="8.5" y="8.5" width="12" height="12" rx="2"/><path d="M15.5 5.5v-.5a2 2 0 0 0-2-2h-8.5a2 2 0 0 0-2 2v8.5a2 2 0 0 0 2 2h.5"/>',
  gear: '<path d="M18.94 10.08 L21.38 10.49 L21.38 13.51 L18.94 13.92 L18.26 15.55 L19.70 17.56 L17.56 19.70 L15.55 18.26 L13.92 18.94 L13.51 21.38 L10.49 21.38 L10.08 18.94 L8.45 18.26 L6.44 19.70 L4.30 17.56 L5.74 15.55 L5.06 13.92 L2.62 13.51 L2.62 10.49 L5.06 10.08 L5.74 8.45 L4.30 6.44 L6.44 4.30 L8.45 5.74 L10.08 5.06 L10.49 2.62 L13.51 2.62 L13.92 5.06 L15.55 5.74 L17.56 4.30 L19.70 6.44 L18.26 8.45Z"/><circle cx="12" cy="12" r="3"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5.5"/><path d="M12 7.6v.01"/>',
  alert: '<path d="M10.3 4.2 2.6 17.6a2 2 0 0 0 1.7 3h15.4a2 2 0 0 0 1.7-3L13.7 4.2a2 2 0 0 0-3.4 0z"/><path d="M12 9.5v4.5"/><path d="M12 17.2v.01"/>',
  power: '<path d="M12 3v8.5"/><path d="M6.6 6.8a7.6 7.6 0 1 0 10.8 0"/>',
  cross: '<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>',
  trash: '<path d="M4 6.5h16"/><path d="M9.5 6.5V4.2h5v2.3"/><path d="M6.2 6.5l.9 13.3h9.8l.9-13.3"/><path d="M10.2 10.5v5.6M13.8 10.5v5.6"/>',
  help: '<circle cx="12" cy="12" r="9"/><path d="M9.6 9.4a2.5 2.5 0 1 1 3.6 2.3c-.7.3-1.2.9-1.2 1.7v.5"/><path d="M12 16.9v.01"/>',
};

const bridge = window.quorvel;

// Page variables, fresh at every load.
let state = null;
let screen = null;
let busy = false;
let autoConnectDone = false;
let LANG = String(navigator.language || 'de').toLowerCase().startsWith('de') ? 'de' : 'en';
let toastTimer = null;
let started = false;
// Elements of the network screen that the partial update replaces.
let net = null;

const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

function t(key, ...args) {
  const table = T[LANG] || T.de;
  let s = hasOwn(table, key) ? table[key] : hasOwn(T.de, key) ? T.de[key] : key;
  args.forEach((arg, i) => { s = s.split('{' + i + '}').join(String(arg)); });
  return s;
}

// Parses markup that comes from the page's own text tables, never from data.
function html(markup) {
  const tpl = document.createElement('template');
  tpl.innerHTML = markup;
  return tpl.content;
}

// Builds an element; strings and numbers among the children become text nodes,
// so data from the program is never parsed as markup.
function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === null || v === undefined || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = String(v);
      else if (k.startsWith('on') && typeof v === 'function') e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v === true ? '' : String(v));
    }
  }
  appendKids(e, kids);
  return e;
}

function appendKids(e, kids) {
  for (const k of kids.flat(Infinity)) {
    if (k === null || k === undefined || k === false) continue;
    e.append(typeof k === 'string' || typeof k === 'number' ? document.createTextNode(String(k)) : k);
  }
}

// A text-table value with one argument given as a node: the argument's slot is
// filled after parsing, so the node's text is never read as markup.
function textWithNode(key, node) {
  const MARK = '\uE000';
  const frag = html(t(key, MARK));
  const walker = document.createTreeWalker(frag, NodeFilter.SHOW_TEXT);
  const hits = [];
  while (walker.nextNode()) if (walker.currentNode.data.includes(MARK)) hits.push(walker.currentNode);
  for (const tn of hits) {
    const parts = tn.data.split(MARK);
    const pieces = [];
    parts.forEach((p, i) => {
      if (i > 0) pieces.push(i === 1 ? node : node.cloneNode(true));
      if (p) pieces.push(document.createTextNode(p));
    });
    tn.replaceWith(...pieces);
  }
  return frag;
}

function icon(name, cls) {
  return html('<svg class="icon' + (cls ? ' ' + cls : '') + '" viewBox="0 0 24 24" fill="none" stroke="currentColor"'
    + ' stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">'
    + ICON_PATHS[name] + '</svg>').firstChild;
}

function spinner() { return el('span', { class: 'spinner', 'aria-hidden': 'true' }); }

function avatarColor(id) {
  let h = 0;
  const s = String(id === null || id === undefined ? '' : id);
  for (let i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) >>> 0;
  return AVATAR_COLORS[h % AVATAR_COLORS.length];
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string' && err.message !== '') return err.message;
  return String(err);
}

// ---- busy rule and commands ----

function applyBusy() {
  for (const e of document.querySelectorAll('[data-busy]')) e.disabled = busy;
}

async function run(cmd, args, button) {
  if (busy) return false;
  busy = true;
  applyBusy();
  let saved = null;
  if (button) {
    saved = Array.from(button.childNodes);
    button.style.minWidth = button.offsetWidth + 'px';
    button.replaceChildren(spinner());
  }
  try {
    await bridge.invoke(cmd, args);
    return true;
  } catch (err) {
    showError(err);
    return false;
  } finally {
    if (button && button.isConnected) {
      button.replaceChildren(...saved);
      button.style.minWidth = '';
    }
    busy = false;
    applyBusy();
  }
}

function copy(text, label) {
  Promise.resolve()
    .then(() => bridge.invoke('copy_text', { text }))
    .then(() => toast(label ? t('copiedX', label) : t('copied')), showError);
}

function toast(text) {
  const box = document.getElementById('toast');
  box.textContent = text;
  box.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => box.classList.remove('show'), 1800);
}

// ---- dialogs ----

function openDialog(kids, wide) {
  const box = el('div', { class: 'dialog' + (wide ? ' wide' : ''), role: 'dialog', 'aria-modal': 'true' }, kids);
  const overlay = el('div', { class: 'overlay' }, box);
  const close = () => overlay.remove();
  overlay.addEventListener('mousedown', (e) => { if (e.target === overlay) close(); });
  overlay.addEventListener('keydown', (e) => { if (e.key === 'Escape') close(); });
  for (const b of box.querySelectorAll('[data-close]')) b.addEventListener('click', close);
  document.body.append(overlay);
  applyBusy();
  return { overlay, box, close };
}

function closeButton() {
  return el('button', { class: 'icon-btn', type: 'button', 'data-close': true, 'aria-label': t('cancel') }, icon('cross'));
}

function onEnter(input, fn) {
  input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); fn(); } });
}

// A dialog that asks for one text: title, the labelled field, a hint, cancel and a confirm button.
// `submit(ok)` runs on the button and on Enter; the dialog closes when it answers true.
function openInputDialog(input, { title, label, hint, confirm, submit }) {
  const ok = el('button', { class: 'btn primary', id: 'ok', type: 'button', 'data-busy': true }, confirm);
  const d = openDialog([
    html(title),
    el('div', { class: 'field' }, el('label', { for: input.id }, label), input),
    el('div', { class: 'small muted' }, hint),
    el('div', { class: 'row end' },
      el('button', { class: 'btn ghost', type: 'button', 'data-close': true }, t('cancel')), ok),
  ]);
  const go = async () => {
    if (await submit(ok)) d.close();
  };
  ok.addEventListener('click', go);
  onEnter(input, go);
  input.focus();
}

function openCreate() {
  const input = el('input', { id: 'netname', type: 'text', maxlength: 24, spellcheck: 'false', autocomplete: 'off' });
  input.value = t('networkOfX', state && state.name ? state.name : '');
  openInputDialog(input, {
    title: t('createTitleH2'), label: t('networkName'), hint: t('createHint'), confirm: t('create'),
    submit: (ok) => run('create_network', { name: input.value }, ok),
  });
  input.select();
}

function openJoin() {
  const input = el('input', { id: 'code', class: 'mono-input', type: 'text', placeholder: 'QV-…',
    spellcheck: 'false', autocomplete: 'off' });
  openInputDialog(input, {
    title: t('joinTitleH2'), label: t('inviteCode'), hint: t('joinHint'), confirm: t('join'),
    submit: async (ok) => {
      if (input.value.trim() === '') { input.focus(); return false; }
      return run('join_network', { code: input.value }, ok);
    },
  });
}

function openSettings() {
  const input = el('input', { id: 'myname', class: 'grow', type: 'text', maxlength: 24, spellcheck: 'false', autocomplete: 'off' });
  input.value = state && state.name ? state.name : '';
  const save = el('button', { class: 'btn', id: 'save-name', type: 'button', 'data-busy': true }, t('save'));
  const purge = el('button', { class: 'btn danger', id: 'purge', type: 'button', 'data-busy': true },
    icon('trash'), el('span', null, t('purgeButton')));
  const version = state ? state.version : '';
  const dataDir = state ? state.data_dir : '';
  const d = openDialog([
    el('div', { class: 'row' }, html(t('settingsTitleH2')), closeButton()),
    el('div', { class: 'field' }, html(t('yourNameLabel')), el('div', { class: 'row' }, input, save)),
    el('hr'),
    el('div', { class: 'col8' },
      html(t('purgeTitleH2')),
      el('div', { class: 'small muted' }, t('purgeText')),
      purge),
    el('hr'),
    el('div', { class: 'small muted' },
      'Quorvel ' + (version ?? ''), el('br'),
      t('data') + ': ', el('span', { class: 'mono selectable', id: 'datadir' }, dataDir ?? '')),
  ]);
  save.addEventListener('click', async () => {
    if (await run('set_name', { name: input.value })) toast(t('nameSaved'));
  });
  purge.addEventListener('click', async () => {
    if (busy) return;
    if (!window.confirm(t('purgeConfirm'))) return;
    if (await run('purge', {}, purge)) {
      d.close();
      openPurged();
    }
  });
}

function openPurged() {
  openDialog([
    html(t('purgedTitleH2')),
    el('p', { class: 'muted' }, t('purgedText')),
    el('div', { class: 'row end' }, el('button', { class: 'btn primary', type: 'button', 'data-close': true }, t('ok'))),
  ]);
}

function openHelp() {
  const entries = LANG === 'en' ? HELP_EN : HELP_DE;
  const sections = entries.map((entry, i) => {
    const answer = el('div', { class: 'answer' });
    for (const [kind, body] of entry.a) {
      if (kind === 'p') answer.append(html('<p>' + body + '</p>'));
      else answer.append(html('<ul>' + body.map((li) => '<li>' + li + '</li>').join('') + '</ul>'));
    }
    return el('details', { open: i === 0 }, el('summary', null, entry.q), answer);
  });
  openDialog([el('div', { class: 'row' }, html(t('helpTitleH2')), closeButton()), el('div', { class: 'help' }, sections)], true);
}

function showError(err) {
  openDialog([
    el('div', { class: 'row top err' },
      el('span', { class: 'err-icon' }, icon('alert')),
      el('div', { class: 'grow' }, html(t('failedTitleH2')), el('div', { class: 'err-msg' }, errorText(err)))),
    el('div', { class: 'row end' }, el('button', { class: 'btn primary', type: 'button', 'data-close': true }, t('ok'))),
  ]);
}

// ---- screens ----

function topbar(title, subtitle) {
  return el('header', { class: 'topbar' },
    el('img', { class: 'logo-small', src: 'logo.png', alt: '' }),
    el('div', { class: 'grow tb-text' }, el('div', { class: 'tb-title' }, title), el('div', { class: 'tb-sub' }, subtitle)),
    el('button', { class: 'icon-btn tb-btn', id: 'open-help', type: 'button', title: t('help'), onclick: openHelp }, icon('help')),
    el('button', { class: 'icon-btn tb-btn', id: 'open-settings', type: 'button', title: t('settings'), onclick: openSettings }, icon('gear')));
}

function roleTag(role) {
  return role === 'host' ? el('span', { class: 'tag accent' }, t('host')) : el('span', { class: 'tag' }, t('member'));
}

function drawWelcome() {
  const input = el('input', { id: 'name', type: 'text', maxlength: 24, placeholder: t('namePlaceholder'),
    autocomplete: 'off', spellcheck: 'false' });
  const go = el('button', { class: 'btn primary block', id: 'go', type: 'button', 'data-busy': true }, t('go'));
  const submit = () => {
    const name = input.value.trim();
    if (name === '') { input.focus(); return; }
    run('set_name', { name });
  };
  go.addEventListener('click', submit);
  onEnter(input, submit);
  return el('div', { class: 'view hero' },
    el('img', { class: 'logo-big', src: 'logo.png', alt: '' }),
    el('div', { class: 'hero-text' }, el('h1', null, t('welcome')), el('p', null, t('welcomeText'))),
    el('div', { class: 'hero-form' },
      el('div', { class: 'field' }, el('label', { for: 'name' }, t('yourName')), input),
      go));
}

function drawHome() {
  const recent = Array.isArray(state.recent) ? state.recent : [];
  const view = el('div', { class: 'view' }, topbar('Quorvel', t('helloX', state.name)));
  const startNet = (hostId, button) => run('start_saved', { hostId }, button);

  if (recent.length > 0) {
    const first = recent[0];
    const startBtn = el('button', { class: 'btn primary', type: 'button', 'data-busy': true, 'data-start': first.host_id },
      first.role === 'host' ? t('startAgain') : t('connect'));
    startBtn.addEventListener('click', () => startNet(first.host_id, startBtn));
    view.append(el('div', { class: 'card recent' },
      el('div', { class: 'label' }, t('recent')),
      el('div', { class: 'row' },
        el('div', { class: 'grow minw0' },
          el('div', { class: 'netname' }, first.name ? first.name : t('network')),
          el('div', { class: 'small muted recent-meta' }, roleTag(first.role), '\u00a0 ',
            t('yourIpX', first.my_ip ? first.my_ip : t('noIp')))),
        startBtn)));
  }

  view.append(el('div', { class: 'choices' },
    choice('create', 'plus', 'createChoice', openCreate),
    choice('join', 'join', 'joinChoice', openJoin)));

  if (recent.length > 1) {
    const rows = recent.slice(1).map((n) => {
      const forget = el('button', { class: 'icon-btn sm', type: 'button', title: t('removeFromList'), 'data-forget': n.host_id }, icon('cross'));
      forget.addEventListener('click', (e) => {
        e.stopPropagation();
        Promise.resolve().then(() => bridge.invoke('forget_network', { hostId: n.host_id })).catch(() => {});
      });
      const main = el('button', { class: 'netrow-main', type: 'button', 'data-busy': true, 'data-start': n.host_id },
        el('span', { class: 'grow netrow-name' }, n.name ? n.name : t('network')), roleTag(n.role));
      main.addEventListener('click', () => startNet(n.host_id));
      return el('div', { class: 'netrow' }, main, forget);
    });
    view.append(el('div', { class: 'card flat more' }, el('div', { class: 'label' }, t('moreNetworks')), rows));
  }

  view.append(el('div', { class: 'spacer' }),
    el('div', { class: 'footer' }, el('span', null, 'Quorvel ' + (state.version ?? '')), el('span', null, t('tagline'))));
  return view;
}

function choice(id, glyph, key, onClick) {
  const text = el('span', { class: 'grow choice-text' });
  text.append(html('<b>' + t(key) + '</span>'));
  return el('button', { class: 'choice', id, type: 'button', 'data-busy': true, onclick: onClick },
    el('span', { class: 'glyph' }, icon(glyph)), text, el('span', { class: 'chev' }, icon('chevron')));
}

function drawNetwork() {
  const s = state.session;
  const isHost = s.role === 'host';
  const view = el('div', { class: 'view' },
    topbar(s.network_name ? s.network_name : t('network'), isHost ? t('youAreHost') : t('member')));

  const status = el('div', { id: 'status' });
  const myip = el('div', { id: 'myip', class: 'big' }, '–');
  const copyIp = el('button', { class: 'btn', id: 'copy-ip', type: 'button', title: t('copyIp') }, icon('copy'), el('span', null, t('copy')));
  copyIp.addEventListener('click', () => {
    const ip = state && state.session ? state.session.my_ip : null;
    if (ip) copy(ip, t('ip'));
  });
  view.append(status, el('div', { class: 'card myip' },
    el('div', { class: 'row' },
      el('div', { class: 'grow minw0' }, el('div', { class: 'label' }, t('yourQuorvelIp')), myip),
      copyIp)));

  if (isHost) {
    const codebox = el('div', { id: 'code', class: 'codebox' }, s.code ?? '');
    codebox.addEventListener('click', () => {
      const sel = window.getSelection();
      sel.removeAllRanges();
      const range = document.createRange();
      range.selectNodeContents(codebox);
      sel.addRange(range);
    });
    const copyCode = el('button', { class: 'btn primary block', id: 'copy-code', type: 'button' }, icon('copy'), el('span', null, t('copyCode')));
    copyCode.addEventListener('click', () => {
      const code = state && state.session ? state.session.code : null;
      if (code) copy(code, t('inviteCode'));
    });
    const card = el('div', { class: 'card invite' });
    card.append(html('<div class="row"><div class="label">' + t('inviteCodeDivs')), codebox, copyCode);
    const hint = el('div', { class: 'small muted' });
    hint.append(html(t('inviteHint')));
    card.append(hint);
    view.append(card);
  }

  const peers = el('div', { id: 'peers' });
  const peersCard = el('div', { class: 'card' });
  peersCard.append(html('<div class="label">' + t('inNetworkDiv')), peers);
  const howto = el('div', { id: 'howto' });
  const leave = el('button', { class: 'btn ghost block leave', id: 'leave', type: 'button', 'data-busy': true },
    icon('power'), el('span', null, isHost ? t('endNetwork') : t('leaveNetwork')));
  leave.addEventListener('click', () => run('leave', {}, leave));
  view.append(peersCard, howto, el('div', { class: 'spacer' }), leave);

  net = { status, myip, peers, howto };
  return view;
}

const STATUS_DOT = { online: 'good', starting: 'ok pulse', connecting: 'ok pulse', waiting: 'bad pulse', rejected: 'bad' };
const PATHS = {
  direct: ['pDirect', 'pDirectTip'],
  relay: ['pRelay', 'pRelayTip'],
  'via-host': ['pViaHost', 'pViaHostTip'],
};
const QUALITY = { good: 'qGood', ok: 'qOk', bad: 'qBad', pending: 'qPending', offline: 'qOffline' };

function updateNetwork() {
  const s = state.session;
  if (!net || !s) return;
  const isHost = s.role === 'host';
  const dotClass = hasOwn(STATUS_DOT, s.status) ? ' ' + STATUS_DOT[s.status] : '';
  net.status.replaceChildren(el('span', { class: 'pill' }, el('span', { class: 'dot' + dotClass }), el('span', null, s.status_text ?? '')));

  net.myip.textContent = s.my_ip ? s.my_ip : '–';

  const peers = Array.isArray(s.peers) ? s.peers : [];
  if (peers.length === 0) {
    net.peers.replaceChildren(el('div', { class: 'empty' }, isHost ? t('nobodyYet') : t('waitingOthers')));
  } else {
    net.peers.replaceChildren(...peers.map(peerRow));
  }

  let hint = null;
  if (s.status === 'rejected') {
    hint = el('div', { class: 'hint error-box' }, icon('alert'), el('div', null, s.status_text ?? ''));
  } else if (isHost) {
    hint = el('div', { class: 'hint' }, icon('info'),
      el('div', null, textWithNode('howtoHostX', el('b', { class: 'mono' }, s.my_ip ? s.my_ip : '10.77.0.1'))));
  } else {
    const host = peers.find((p) => p.is_host);
    if (host) {
      hint = el('div', { class: 'hint' }, icon('info'),
        el('div', null, textWithNode('howtoMemberX', el('b', { class: 'mono' }, host.ip ?? ''))));
    }
  }
  net.howto.replaceChildren(...(hint ? [hint] : []));
}

function peerRow(p) {
  const online = p.online === true;
  const path = hasOwn(PATHS, p.path) ? PATHS[p.path] : null;
  const qualityClass = hasOwn(QUALITY, p.quality) ? p.quality : '';
  const name = p.name ?? '';

  const meta = el('div', { class: 'peer-meta', title: path ? t(path[1]) : null });
  if (online) {
    meta.append(el('span', { class: 'bars' + (qualityClass ? ' ' + qualityClass : '') }, el('i'), el('i'), el('i')),
      el('span', null, qualityClass ? t(QUALITY[qualityClass]) : ''));
    const details = [];
    if (p.rtt_ms !== null && p.rtt_ms !== undefined) details.push(el('b', { class: 'ms ' + qualityClass }, p.rtt_ms + ' ms'));
    if (path) details.push(el('span', { class: 'path' }, t(path[0])));
    if (details.length > 0) {
      const d = el('span', { class: 'details' });
      details.forEach((x, i) => { if (i > 0) d.append(' · '); appendKids(d, [x]); });
      meta.append(el('span', { class: 'sep' }, '·'), d);
    }
  } else {
    meta.append(el('span', { class: 'idle-dot' }), el('span', null, t('qOffline')));
  }

  const avatar = el('div', { class: 'avatar' }, name ? Array.from(name)[0].toUpperCase() : '');
  avatar.style.background = avatarColor(p.id);

  const chip = el('button', { class: 'ipchip', type: 'button', title: t('copyIp'), 'data-copy-ip': p.ip ?? '' },
    el('span', null, p.ip ?? ''), icon('copy'));
  chip.addEventListener('click', () => copy(p.ip, t('ip')));

  return el('div', { class: 'peer' + (online ? '' : ' offline') },
    avatar,
    el('div', { class: 'minw0' },
      el('div', { class: 'peer-name' }, el('b', null, name), p.is_host ? el('span', { class: 'tag accent' }, t('host')) : null),
      meta),
    chip);
}

// ---- render and start ----

function render() {
  if (!state) return;
  let kind;
  let key;
  if (!state.name) {
    kind = 'welcome';
    key = 'welcome';
  } else if (state.session) {
    kind = 'network';
    key = 'network:' + state.session.host_id + ':' + state.session.network_name;
  } else {
    kind = 'home';
    key = 'home:' + JSON.stringify(state.recent) + ':' + state.name;
  }
  if (key !== screen) {
    screen = key;
    net = null;
    const app = document.getElementById('app');
    const view = kind === 'welcome' ? drawWelcome() : kind === 'home' ? drawHome() : drawNetwork();
    app.replaceChildren(view);
    if (kind === 'network') updateNetwork();
  } else if (kind === 'network') {
    updateNetwork();
  }
  applyBusy();
}

function keepContextMenu(target) {
  return target instanceof Element && target.closest('input, textarea, .codebox, .big') !== null;
}

async function start() {
  document.addEventListener('contextmenu', (e) => { if (!keepContextMenu(e.target)) e.preventDefault(); });

  try {
    await bridge.listen('state', (payload) => {
      state = payload;
      if (started) render();
    });
  } catch (err) {
    // Without the subscription the page still shows the state it can get.
    showError(err);
  }
  try {
    state = await bridge.invoke('get_state');
  } catch (err) {
    showError(err);
    return;
  }

  if (state.lang) LANG = state.lang;
  document.documentElement.lang = LANG;
  if (state.theme) document.documentElement.setAttribute('data-theme', state.theme);
  else document.documentElement.removeAttribute('data-theme');

  Promise.resolve().then(() => bridge.invoke('set_language', { english: LANG === 'en' })).catch(() => {});

  started = true;
  render();

  if (!autoConnectDone && state.name && !state.session && Array.isArray(state.recent)
      && state.recent.length > 0 && state.recent[0].role === 'member') {
    autoConnectDone = true;
    run('start_saved', { hostId: state.recent[0].host_id });
  }
}

start();

})();
