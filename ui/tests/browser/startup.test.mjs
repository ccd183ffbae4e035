import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot } from './harness.mjs';
import { fake, pagesForThisFile, waitForWorkingView } from './fake-bridge.mjs';

const open = pagesForThisFile();

const body = (page) => page.evaluate(() => ({ ...document.body.dataset }));

describe('start-up gating', () => {
  test('the busy placeholder shows while the settings load, then the working layout', async () => {
    const { page } = await open({ answers: { get_settings: { defer: true } } });
    await page.waitForFunction(() => document.body.dataset.appReady === 'true');
    assert.deepEqual(await body(page), { appReady: 'true', startupChecksPending: 'true' });
    await page.locator('[aria-busy="true"]').waitFor();
    assert.equal(await page.getByRole('region', { name: 'Recording console' }).count(), 0);

    await fake.resolve(page, 'get_settings', { onboardingCompleted: true });
    await waitForWorkingView(page);
    assert.equal((await body(page)).startupChecksPending, 'false');
    assert.equal(await page.locator('[aria-busy="true"]').count(), 0);
    const historyTab = page.getByRole('region', { name: 'History and settings' }).getByRole('tab', { name: 'History' });
    assert.equal(await historyTab.getAttribute('aria-selected'), 'true');

    const asked = (await fake.calls(page)).map((c) => c.cmd);
    for (const cmd of ['get_settings', 'get_autostart_status', 'get_hotkey_status', 'is_recording', 'is_sherpa_ready', 'get_transcription_history']) {
      assert.ok(asked.includes(cmd), `${cmd} was asked`);
    }
    assert.deepEqual((await fake.calls(page, 'get_transcription_history'))[0].args, { limit: 100 });
    await screenshot(page, 'idle');
    await page.close();
  });

  test('a failed settings load ends the checks and opens the guide with the error', async () => {
    const { page } = await open({ answers: { get_settings: { error: 'Settings store init failed: disk' } } });
    await page.waitForFunction(() => document.body.dataset.startupChecksPending === 'false');
    assert.equal((await body(page)).appReady, 'true');
    const guide = page.getByRole('dialog', { name: 'Your first dictation' });
    await guide.waitFor();
    assert.equal(await guide.getByRole('alert').textContent(), 'Settings store init failed: disk');
    assert.equal(await page.getByRole('region', { name: 'Recording console' }).count(), 0);

    await fake.set(page, 'update_settings', { value: { onboardingCompleted: true } });
    await guide.getByRole('button', { name: 'Continue to setup' }).click();
    await waitForWorkingView(page);
    assert.deepEqual((await fake.calls(page, 'update_settings'))[0].args, { updates: { onboardingCompleted: true } });
    await page.close();
  });

  test('demo mode marks the page ready at once and asks the back end nothing', async () => {
    const { page } = await open({ query: '?demo=1' });
    await page.waitForLoadState('load');
    assert.equal((await body(page)).appReady, 'true');
    assert.deepEqual(await fake.calls(page), []);
    await page.close();
  });
});

describe('layout', () => {
  for (const [width, columns] of [
    [1280, 2],
    [1279, 1],
  ]) {
    test(`${columns} column(s) at ${width} px`, async () => {
      const { page } = await open({ viewport: { width, height: 900 } });
      await waitForWorkingView(page);
      const consoleBox = await page.getByRole('region', { name: 'Recording console' }).boundingBox();
      const panelBox = await page.getByRole('region', { name: 'History and settings' }).boundingBox();
      if (columns === 2) {
        assert.ok(Math.abs(consoleBox.y - panelBox.y) < 1, 'side by side');
        const ratio = consoleBox.width / panelBox.width;
        assert.ok(Math.abs(ratio - 2.1) < 0.05, `ratio ${ratio}`);
      } else {
        assert.ok(panelBox.y >= consoleBox.y + consoleBox.height, 'stacked below the console');
        assert.ok(Math.abs(consoleBox.width - panelBox.width) < 1, 'same width');
      }
      await page.close();
    });
  }
});
