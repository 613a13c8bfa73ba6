// Stand-in page used until the real front end is embedded: shows that the bridge answers.
const root = document.getElementById('root');
const host = window.__TARVOK__;
if (host) {
  host.invoke('get_data_dir', {}).then(
    (dir) => { root.textContent = `数据目录：${dir}`; },
    (error) => { root.textContent = `错误：${error}`; },
  );
} else {
  root.textContent = '页面宿主不可用';
}
