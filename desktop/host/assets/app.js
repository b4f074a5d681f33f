// A minimal page until the real interface lands: it shows what the host reports and carries the
// self-test that the window test drives.
'use strict';

const call = (cmd, args) => window.kest.invoke(cmd, args || {});
const settle = (p) => p.then((ok) => ({ok}), (err) => ({err: String(err)}));
const showLink = (url) => { document.getElementById('link').textContent = url; };

async function refresh() {
  const info = await settle(call('plugin:app|info'));
  if (info.ok) document.getElementById('version').textContent = 'version ' + info.ok.version;
  const daemon = await settle(call('get_daemon'));
  document.getElementById('daemon').textContent =
    daemon.ok ? 'running on port ' + daemon.ok.port : (daemon.err || 'not running');
  const name = await settle(call('device_name'));
  if (name.ok) document.getElementById('device').textContent = name.ok;
  const enrolled = await settle(call('is_enrolled'));
  document.getElementById('enrolled').textContent = enrolled.ok ? 'enrolled' : 'not enrolled';
  const link = await settle(call('plugin:deep-link|get_current'));
  if (link.ok) showLink(link.ok[0]);
}

window.kestSelfTest = async () => {
  await refresh();
  const results = {
    get_daemon: await settle(call('get_daemon')),
    unknown: await settle(call('no_such_command')),
    bad_args: await settle(call('list_chats', {pid: 5})),
    local_project_ids: await settle(call('local_project_ids')),
    title: document.title,
  };
  window.webkit.messageHandlers.selftest.postMessage(JSON.stringify(results));
};

window.kest.listen('deep-link://new-url', (e) => showLink(e.payload[0]));
refresh();
