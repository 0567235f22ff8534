// Test page script: records what reaches the page so the test can read it.
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.violatedDirective));
window.events = [];
window.appRan = true;
try { eval('window.evalRan = true'); } catch (e) { window.evalBlocked = String(e); }
window.listening = window.quorvel.listen('state', (payload) => {
  window.events.push(payload);
  document.getElementById('status').textContent = 'state ' + JSON.stringify(payload);
}).then(() => true, (e) => 'listen failed: ' + e);
