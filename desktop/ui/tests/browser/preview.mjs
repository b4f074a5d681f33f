// Preview mode (no shell): the frame with its navigation and theme, and the sign-in screen with
// the pairing pane and its background.
import { assert, assertEq, contrastOf, launch, run, screenshot, serveDist, waitFor } from './lib.mjs';

const site = await serveDist();
const browser = await launch();
const ctx = () => browser.newContext({ viewport: { width: 1120, height: 740 }, colorScheme: 'light' });

const failed = await run([
  [
    'frame, navigation and theme',
    async () => {
      const c = await ctx();
      const page = await c.newPage();
      const errors = [];
      const foreign = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      page.on('request', (r) => !r.url().startsWith(site.url) && !r.url().startsWith('data:') && foreign.push(r.url()));
      await page.goto(site.url);
      await page.waitForSelector('.sidebar');
      assertEq(await page.title(), 'Kest', 'title');
      assertEq(await page.getAttribute('html', 'lang'), 'ru', 'lang');
      const side = await page.textContent('.sidebar');
      for (const t of ['Kest', 'Бета', 'Обзор', 'Контекст', 'Инструменты', 'Дополнительно', 'VS Code', 'Мои устройства', 'Это устройство', 'MacBook-Pro-Anna', 'Kest на связи']) {
        assert(side.includes(t), 'sidebar shows ' + t);
      }
      assertEq(await page.getAttribute('.nav-item.active', 'data-nav'), 'overview', 'first screen');
      await screenshot(page, 'preview-frame-light');
      await page.click('[data-nav="context"]');
      assertEq(await page.getAttribute('.nav-item.active', 'data-nav'), 'context', 'after a click');
      await page.click('.device-card');
      assertEq(await page.getAttribute('main', 'data-screen-id'), 'devices', 'device card opens devices');
      await page.click('[aria-label="Настройки"]');
      assertEq(await page.getAttribute('main', 'data-screen-id'), 'settings', 'settings button');

      assertEq(await page.getAttribute('html', 'data-theme'), 'light', 'system theme');
      await page.click('[data-theme-toggle]');
      assertEq(await page.getAttribute('html', 'data-theme'), 'dark', 'toggled');
      assertEq(await page.evaluate(() => localStorage.getItem('kest-theme')), 'dark', 'stored theme');
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assertEq(bg, 'rgb(14, 14, 16)', 'dark background');
      await page.click('[data-nav="overview"]');
      await screenshot(page, 'preview-frame-dark');
      await page.reload();
      await page.waitForSelector('.sidebar');
      assertEq(await page.getAttribute('html', 'data-theme'), 'dark', 'theme after reload');
      const fonts = await page.evaluate(async () => {
        const a = await document.fonts.load('14px Inter', 'Обзор');
        const b = await document.fonts.load('14px "JetBrains Mono"', 'abc');
        return [a.length > 0, b.length > 0];
      });
      assertEq(fonts, [true, true], 'bundled fonts load');
      assertEq(errors, [], 'page errors');
      await page.goto(site.url + '#signin');
      await page.reload();
      await page.waitForSelector('.tamsa-signin');
      await page.click('.tamsa-signin');
      await page.waitForSelector('.sidebar');
      assertEq(foreign, [], 'requests beyond the page in preview mode');
      await c.close();
    },
  ],
  [
    'sign-in screen and pairing pane',
    async () => {
      const c = await ctx();
      const page = await c.newPage();
      await page.goto(site.url + '#signin');
      await page.waitForSelector('.tamsa-signin');
      const text = await page.textContent('.pane-signin');
      for (const t of [
        'Войдите',
        'в Kest',
        'Здесь ваш контекст и память для всех ИИ\u2011помощников. Один вход, и всё на месте — а помощники берут отсюда, что им нужно.',
        'Войти через Tamsa\u00a0ID',
        'Один аккаунт на все продукты',
        'У меня уже есть Kest на другом устройстве',
      ]) {
        assert(text.includes(t), 'sign-in pane shows ' + JSON.stringify(t));
      }
      assertEq(await page.evaluate(() => document.querySelector('canvas.kestfield').dataset.motion), 'running', 'background moves');
      await page.waitForTimeout(300);
      await screenshot(page, 'preview-signin');

      await page.click('text=У меня уже есть Kest на другом устройстве');
      const field = page.getByLabel('Код с другого устройства');
      assertEq(await field.getAttribute('placeholder'), 'XXXX-XXXX', 'placeholder');
      const pane = await page.textContent('.pane-pair');
      for (const t of ['Назад ко входу', 'Перенести', 'с другого устройства', 'Откройте Kest там, где вы уже вошли, зайдите в «Устройства» и нажмите «Добавить устройство». Введите здесь короткий код или вставьте скопированную строку целиком.', 'Подключить']) {
        assert(pane.includes(t), 'pairing pane shows ' + JSON.stringify(t));
      }
      await field.fill('k7qd m2x');
      assertEq(await field.inputValue(), 'K7QD-M2X', 'seven characters');
      assert(await page.isDisabled('.pair-submit'), 'seven characters leave the button disabled');
      await field.fill('k7qd m2xp');
      assertEq(await field.inputValue(), 'K7QD-M2XP', 'pasted in lower case with a space');
      assert(await page.isEnabled('.pair-submit'), 'eight characters enable the button');
      await screenshot(page, 'preview-pairing');
      await field.press('Enter');
      await waitFor(() => page.$('.sidebar'), 'the frame after pairing in preview');
      await c.close();
    },
  ],
  [
    'the sync tree adds a folder chosen in the folder dialog, shown at once',
    async () => {
      const c = await ctx();
      const page = await c.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.goto(site.url + '#vscode');
      await page.waitForSelector('[data-screen="vscode"] [data-tree]');
      assertEq(await page.$$('[data-project="folder:/Users/anna/code/notes"]').then((l) => l.length), 0, 'not there before');
      await page.click('[data-action="add-folder"]');
      await page.waitForSelector('[data-project="folder:/Users/anna/code/notes"]');
      assert((await page.textContent('[data-project="folder:/Users/anna/code/notes"]')).includes('notes'), 'the folder by its name');
      assertEq(await page.$$('main [data-failure]').then((l) => l.length), 0, 'no failure');
      await screenshot(page, 'preview-folder-added');
      assertEq(errors, [], 'page errors');
      await c.close();
    },
  ],
  [
    'readable in both themes: the badge and links at 4.5:1 or more, the tools\' subtitles whole',
    async () => {
      for (const scheme of ['light', 'dark']) {
        const c = await browser.newContext({ viewport: { width: 1120, height: 740 }, colorScheme: scheme });
        const page = await c.newPage();
        await page.goto(site.url);
        await page.waitForSelector('[data-link="context"]');
        for (const sel of ['.badge', '[data-link="context"]']) {
          const ratio = await contrastOf(page, sel);
          assert(ratio >= 4.5, `${scheme}: ${sel} at ${ratio.toFixed(2)}:1`);
        }
        await page.click('[data-nav="vscode"]');
        await page.click('[data-chat] [aria-label="Удалить"]');
        const danger = await contrastOf(page, '.link-danger');
        assert(danger >= 4.5, `${scheme}: the danger link at ${danger.toFixed(2)}:1`);
        await page.click('[data-nav="tools"]');
        await page.waitForSelector('.tile-sub');
        const clipped = await page.$$eval('.tile-sub', (els) =>
          els.filter((e) => e.scrollWidth > e.clientWidth || e.getBoundingClientRect().right > e.closest('.tile').getBoundingClientRect().right).map((e) => e.textContent),
        );
        assertEq(clipped, [], scheme + ': subtitles cut');
        await c.close();
      }
    },
  ],
  [
    'no screen of the frame runs an endless animation while nothing happens (an open window costs nothing)',
    async () => {
      const c = await ctx();
      const page = await c.newPage();
      await page.goto(site.url);
      await page.waitForSelector('.sidebar');
      for (const screen of ['overview', 'context', 'tools', 'vscode', 'devices', 'settings']) {
        await page.evaluate((s) => window.__kestApp.setScreen(s), screen);
        await page.waitForSelector(`[data-screen="${screen}"]`);
        await waitFor(() => page.evaluate(() => !window.__kestApp.get().syncing && !document.querySelector('[data-state="loading"], .spinner')), 'the screen settled: ' + screen);
        const endless = await page.evaluate(() =>
          document
            .getAnimations()
            .filter((a) => a.playState === 'running' && a.effect?.getTiming().iterations === Infinity)
            .map((a) => `${a.effect.target?.className}: ${a.animationName}`),
        );
        assertEq(endless, [], 'endless animations on ' + screen);
      }
      // While a sync asked for here runs, the sync tree's dot pulses, and stops after.
      await page.evaluate(() => window.__kestApp.setScreen('vscode'));
      const seen = await page.evaluate(async () => {
        const dot = document.querySelector('[data-pulsing]');
        const seen = [];
        const mo = new MutationObserver(() => seen.push(dot.dataset.pulsing));
        mo.observe(dot, { attributes: true, attributeFilter: ['data-pulsing'] });
        await window.__kestApp.syncNow();
        await new Promise((r) => setTimeout(r, 200));
        mo.disconnect();
        return seen;
      });
      assertEq(seen, ['yes', 'no'], 'the dot pulsed for the sync, then stopped');
      await c.close();
    },
  ],
  [
    'background frozen under reduced motion',
    async () => {
      const c = await browser.newContext({ viewport: { width: 1120, height: 740 }, reducedMotion: 'reduce' });
      const page = await c.newPage();
      await page.goto(site.url + '#signin');
      await page.waitForSelector('canvas.kestfield');
      const pixels = () =>
        page.evaluate(() => {
          const cv = document.querySelector('canvas.kestfield');
          return cv.toDataURL().length + ':' + cv.toDataURL().slice(-200);
        });
      assertEq(await page.evaluate(() => document.querySelector('canvas.kestfield').dataset.motion), 'frozen', 'motion');
      const a = await pixels();
      await page.waitForTimeout(600);
      assertEq(await pixels(), a, 'same frame later');
      const dims = await page.evaluate(() => {
        const cv = document.querySelector('canvas.kestfield');
        return [cv.width > 0, cv.clientWidth > 0];
      });
      assertEq(dims, [true, true], 'drawn');
      await c.close();
    },
  ],
]);

await browser.close();
await site.close();
process.exit(failed ? 1 : 0);
