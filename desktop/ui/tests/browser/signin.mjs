// Sign-in against a small identity provider stand-in on loopback (discovery, authorize, token,
// and the hosted configuration and verification): the callback completes, also after a reload,
// and a callback with a foreign state is refused without a token request.
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { assert, assertEq, emit, installBridge, launch, run, screenshot, serveDist, shellFetch, waitFor } from './lib.mjs';

// The provider and the hosted routes in one server.
function standIn() {
  const seen = [];
  const codes = new Map();
  const srv = createServer(async (req, res) => {
    let body = '';
    for await (const c of req) body += c;
    const u = new URL(req.url, 'http://x');
    seen.push({ method: req.method, path: u.pathname, body, accept: req.headers.accept });
    const json = (v, status = 200) => res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(v));
    const base = `http://127.0.0.1:${srv.address().port}`;
    switch (u.pathname) {
      case '/v0/auth/config':
        return json({ issuer: base + '/idp/', client_id_desktop: 'kest-desktop', scopes: ['openid', 'email'], flow: 'public', configured: true });
      case '/idp/.well-known/openid-configuration':
        return json({ issuer: base + '/idp', authorization_endpoint: base + '/idp/authorize', token_endpoint: base + '/idp/token' });
      case '/idp/authorize': {
        const code = 'code-' + codes.size;
        codes.set(code, u.searchParams.get('code_challenge'));
        const back = new URLSearchParams({ code, state: u.searchParams.get('state') });
        return res.writeHead(302, { Location: u.searchParams.get('redirect_uri') + '?' + back }).end();
      }
      case '/idp/token': {
        const f = new URLSearchParams(body);
        const challenge = createHash('sha256').update(f.get('code_verifier') || '').digest('base64url');
        if (codes.get(f.get('code')) !== challenge) return json({ error: 'invalid_grant' }, 400);
        return json({ id_token: 'id.' + f.get('code'), token_type: 'Bearer' });
      }
      case '/v0/auth/verify':
        return json({ access_token: 'access-for-' + JSON.parse(body).id_token, tenant: 't1', expires_in: 3600 });
    }
    res.writeHead(404).end();
  });
  return new Promise((r) => srv.listen(0, '127.0.0.1', () => r({ srv, seen, url: `http://127.0.0.1:${srv.address().port}` })));
}

const site = await serveDist();
const idp = await standIn();
const browser = await launch();

// A page with a bridge like the host's: a fresh, not enrolled device with no daemon.
async function freshPage(base = idp.url) {
  const context = await browser.newContext({ viewport: { width: 1120, height: 740 } });
  const page = await context.newPage();
  const host = { enrolled: false, jwt: [], opened: [] };
  await installBridge(page, async (cmd, args) => {
    switch (cmd) {
      case 'has_mcp_cred':
        return false;
      case 'is_enrolled':
        return host.enrolled;
      case 'enroll_device_jwt':
        host.jwt.push(args.jwt);
        host.enrolled = true;
        return { device_id: 'd1' };
      case 'get_daemon':
      case 'ensure_daemon':
        return null;
      case 'device_name':
        return 'ui-test-host';
      case 'ensure_hooks':
      case 'clear_mcp_token':
        return null;
      case 'plugin:http|fetch':
        return shellFetch(args);
      case 'plugin:opener|open_url':
        host.opened.push(args.url);
        return null;
    }
    throw `command ${cmd} not found`;
  });
  await page.addInitScript((b) => (window.__kestConfig = { serverBase: b }), base);
  await page.goto(site.url);
  await page.waitForSelector(base === idp.url ? '.tamsa-signin' : '.pane-signin');
  return { context, page, host };
}

// What the browser does with the authorization page: the provider redirects to the deep link.
async function authorize(url) {
  const r = await fetch(url, { redirect: 'manual' });
  assertEq(r.status, 302, 'authorize redirects');
  return r.headers.get('location');
}

const tokenRequests = () => idp.seen.filter((s) => s.path === '/idp/token').length;

const failed = await run([
  [
    'the callback completes the sign-in',
    async () => {
      const { context, page, host } = await freshPage();
      await page.click('.tamsa-signin');
      await waitFor(() => host.opened.length === 1, 'the browser opened');
      assert((await page.textContent('.tamsa-signin')).includes('Ждём подтверждения…'), 'waiting');
      assert((await page.textContent('.signin-links')).includes('Не открылось? Отменить и войти заново'), 'cancel link');
      await screenshot(page, 'signin-waiting');
      const link = await authorize(host.opened[0]);
      assert(link.startsWith('kest://auth/callback?'), 'deep link ' + link);
      await emit(page, 'deep-link://new-url', [link]);
      await page.waitForSelector('.sidebar');
      assertEq(host.jwt, ['access-for-id.code-0'], 'enrolled with the access token');
      assertEq(await page.evaluate(() => localStorage.getItem('kest.auth.pending')), null, 'pending record dropped');
      assert((await page.textContent('.device-card')).includes('Kest не запущен'), 'placeholder status without a daemon');
      assert(idp.seen.every((s) => s.accept === 'application/json' || s.path === '/idp/authorize'), 'Accept on every request');
      await context.close();
    },
  ],
  [
    'a foreign state is refused without a token request',
    async () => {
      const { context, page, host } = await freshPage();
      await page.click('.tamsa-signin');
      await waitFor(() => host.opened.length === 1, 'the browser opened');
      const link = (await authorize(host.opened[0])).replace(/state=[^&]+/, 'state=forged');
      const before = tokenRequests();
      await emit(page, 'deep-link://new-url', [link]);
      await page.waitForSelector('text=Не удалось подтвердить вход.');
      assertEq(tokenRequests(), before, 'no token request');
      assertEq(host.jwt, [], 'not enrolled');
      assert(await page.isEnabled('.tamsa-signin'), 'idle again');
      await screenshot(page, 'signin-refused');
      await context.close();
    },
  ],
  [
    'a callback after a reload still completes',
    async () => {
      const { context, page, host } = await freshPage();
      await page.click('.tamsa-signin');
      await waitFor(() => host.opened.length === 1, 'the browser opened');
      await page.reload();
      await page.waitForSelector('.tamsa-signin');
      await emit(page, 'deep-link://new-url', [await authorize(host.opened[0])]);
      await page.waitForSelector('.sidebar');
      assertEq(host.jwt.length, 1, 'enrolled after the reload');
      await context.close();
    },
  ],
  [
    'without a sign-in service the button hides and a double click on the brand line signs in',
    async () => {
      const { context, page, host } = await freshPage(idp.url + '/nowhere');
      await page.waitForTimeout(500);
      assertEq(await page.$('.tamsa-signin'), null, 'no sign-in button');
      assert(!(await page.textContent('.pane-signin')).includes('Один аккаунт на все продукты'), 'no note either');
      await page.dblclick('.signin-brand');
      await page.waitForSelector('.sidebar');
      assertEq(host.opened, [], 'no browser opened');
      await context.close();
    },
  ],
]);

await browser.close();
await new Promise((r) => idp.srv.close(r));
await site.close();
process.exit(failed ? 1 : 0);
