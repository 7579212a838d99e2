// Shows the product version, read from the back end through the host bridge.
const out = document.getElementById('version');
const host = window.__TAVRIX__;
if (!host) {
  out.textContent = 'host bridge not available';
} else {
  host
    .invoke('get_app_version')
    .then((v) => { out.textContent = `Version ${v}`; })
    .catch((e) => { out.textContent = `get_app_version failed: ${e}`; });
}
