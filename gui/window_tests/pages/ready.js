// What the real page does when its root view is mounted.
const bridge = window.__TARVOK__;
window.drops = [];
window.dragEvents = [];

// Listens for drops and says it takes them. A page slow to start (?late) does so only when the
// test calls window.listenForDrops().
function listenForDrops() {
  for (const name of ['shell:drag-enter', 'shell:drag-over', 'shell:drag-drop', 'shell:drag-leave']) {
    bridge.listen(name, () => window.dragEvents.push(name.slice('shell:drag-'.length)));
  }
  bridge.listen('shell:drag-drop', (payload) => {
    window.drops.push(payload);
    document.getElementById('drops').textContent = JSON.stringify(payload.paths);
  });
  bridge.invoke('shell:window.take_drops').catch(() => {});
}
if (new URLSearchParams(location.search).has('late')) window.listenForDrops = listenForDrops;
else listenForDrops();

document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => e.preventDefault());
bridge.invoke('shell:window.show').catch(() => {});
requestAnimationFrame(() => requestAnimationFrame(() => {
  bridge.invoke('close_splash').then(() => {
    document.getElementById('state').textContent = 'splash closed';
  });
}));
