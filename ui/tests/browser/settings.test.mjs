import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { screenshotSizes } from './harness.mjs';
import { expectText, fake, pagesForThisFile, waitForWorkingView } from './fake-bridge.mjs';

const open = pagesForThisFile();

async function openSettings(page) {
  await waitForWorkingView(page);
  await page.getByRole('tab', { name: 'Settings' }).click();
  await page.getByTestId('hotkey-card').waitFor();
}

const card = (page) => page.getByTestId('hotkey-card');
const hint = (page) => page.getByTestId('hotkey-hint');
const mainLine = (page) => page.getByTestId('hotkey-main');
const micCalls = async (page) => (await fake.calls(page)).filter((c) => c.cmd.endsWith('mic_check')).map((c) => c.cmd);
const captureFlags = async (page) => (await fake.calls(page, 'set_hotkey_capture_active')).map((c) => c.args.active);

describe('shortcut capture', () => {
  test('capture, the outcome texts, save with the back end label', async () => {
    const { page } = await open({
      answers: { set_hotkey: { defer: true } },
    });
    await openSettings(page);
    await expectText(card(page).locator('.badge'), 'Listening');
    await expectText(mainLine(page), 'Ctrl + Space');
    await expectText(hint(page), 'Use this shortcut from anywhere.');
    assert.equal(await card(page).getAttribute('data-tone'), 'ready');
    assert.deepEqual(await captureFlags(page), [false]);

    await page.getByRole('button', { name: 'Change hotkey' }).click();
    await expectText(card(page).locator('.badge'), 'Capturing');
    await expectText(mainLine(page), 'Press new shortcut...');
    await expectText(hint(page), 'Hold the new keys (include Ctrl, Alt, Shift, or Super).');
    assert.equal(await card(page).getAttribute('data-tone'), 'warming');
    assert.equal(await page.getByRole('button', { name: 'Save hotkey' }).isDisabled(), true);
    assert.deepEqual(await captureFlags(page), [false, true]);

    await page.keyboard.press('KeyK');
    await expectText(hint(page), 'Include Ctrl, Alt, Shift, or Super.');
    await page.keyboard.down('Control');
    await expectText(hint(page), 'Unsupported key. Try letters, numbers, arrows, or function keys.');
    await page.keyboard.up('Control');
    assert.equal(await page.getByRole('button', { name: 'Save hotkey' }).isDisabled(), true);

    await page.keyboard.press('Control+Shift+KeyK');
    await expectText(mainLine(page), 'Ctrl + Shift + K');
    await expectText(hint(page), 'Press Save to confirm the new shortcut.');
    // A later press replaces the draft; the console shows the captured keys meanwhile.
    await page.keyboard.press('Control+ArrowUp');
    await expectText(mainLine(page), 'Ctrl + Arrow ↑');
    await expectText(page.locator('.hotkey-line kbd'), 'Ctrl + Arrow ↑');
    await screenshotSizes(page, 'settings-capturing');

    await page.getByRole('button', { name: 'Save hotkey' }).click();
    assert.deepEqual((await fake.calls(page, 'set_hotkey')).map((c) => c.args), [{ combo: 'CTRL+ArrowUp' }]);
    await fake.resolve(page, 'set_hotkey', { ok: true, message: 'Ctrl + Arrow Up hotkey ready', accelerator: 'Ctrl + Arrow Up' });
    await expectText(mainLine(page), 'Ctrl + Arrow Up');
    await expectText(card(page).locator('.badge'), 'Listening');
    await expectText(page.locator('.hotkey-line kbd'), 'Ctrl + Arrow Up');
    assert.deepEqual(await captureFlags(page), [false, true, false]);
    await screenshotSizes(page, 'settings-saved');

    await fake.emit(page, 'start-recording', null);
    assert.match(await hint(page).textContent(), /^Last triggered \d{2}:\d{2}:\d{2}/);
    await page.close();
  });

  test('a refused shortcut shows the back end text and keeps the capture; Escape ends it', async () => {
    const refusal = 'Failed to register hotkey: the combination is taken by another application';
    const { page } = await open({ answers: { set_hotkey: { error: refusal } } });
    await openSettings(page);
    await page.getByRole('button', { name: 'Change hotkey' }).click();
    await page.keyboard.press('Control+Alt+KeyJ');
    await page.getByRole('button', { name: 'Save hotkey' }).click();
    await expectText(hint(page), refusal);
    assert.equal(await hint(page).getAttribute('class'), 'text-error');
    await expectText(card(page).locator('.badge'), 'Capturing');
    await expectText(mainLine(page), 'Ctrl + Alt + J');
    assert.equal(await page.getByRole('button', { name: 'Save hotkey' }).isDisabled(), false);
    // The back end reports the shortcut that is still active.
    await fake.emit(page, 'hotkey-status', { ok: true, message: 'Ctrl + Space hotkey ready', accelerator: 'Ctrl + Space' });

    // A bare Escape: the press asks for a modifier, the release ends the capture.
    await page.keyboard.down('Escape');
    await expectText(hint(page), 'Include Ctrl, Alt, Shift, or Super.');
    await expectText(card(page).locator('.badge'), 'Capturing');
    await page.keyboard.up('Escape');
    await expectText(card(page).locator('.badge'), 'Listening');
    await expectText(mainLine(page), 'Ctrl + Space');
    await expectText(hint(page), 'Use this shortcut from anywhere.');
    assert.deepEqual(await captureFlags(page), [false, true, false]);

    // Escape with a modifier held ends it on the press.
    await page.getByRole('button', { name: 'Change hotkey' }).click();
    await page.keyboard.down('Control');
    await page.keyboard.down('Escape');
    await expectText(card(page).locator('.badge'), 'Listening');
    await page.keyboard.up('Escape');
    await page.keyboard.up('Control');
    assert.deepEqual(await captureFlags(page), [false, true, false, true, false]);
    await page.close();
  });

  test('the capture goes on in the History tab and swallows the keys there', async () => {
    const { page } = await open();
    await openSettings(page);
    await page.getByRole('button', { name: 'Change hotkey' }).click();
    await page.getByRole('tab', { name: 'History' }).click();
    const search = page.getByRole('searchbox', { name: 'Search transcriptions' });
    await search.click();
    await page.keyboard.press('Control+Alt+KeyJ');
    await page.keyboard.press('Shift+KeyA');
    assert.equal(await search.inputValue(), '');
    await expectText(page.locator('.hotkey-line kbd'), 'Shift + A');

    await page.getByRole('tab', { name: 'Settings' }).click();
    await expectText(card(page).locator('.badge'), 'Capturing');
    await expectText(mainLine(page), 'Shift + A');
    await page.getByRole('button', { name: 'Cancel' }).click();
    await expectText(card(page).locator('.badge'), 'Listening');

    // Once the capture has ended, keys reach the page again.
    await page.getByRole('tab', { name: 'History' }).click();
    await search.click();
    await page.keyboard.type('ab');
    assert.equal(await search.inputValue(), 'ab');
    await page.close();
  });

  test('a reload during a capture tells the back end the capture is over', async () => {
    const { page } = await open();
    await openSettings(page);
    await page.getByRole('button', { name: 'Change hotkey' }).click();
    assert.deepEqual(await captureFlags(page), [false, true]);
    await page.reload();
    await waitForWorkingView(page);
    await page.waitForFunction(() => window.__fake.count('set_hotkey_capture_active') > 0);
    assert.deepEqual(await captureFlags(page), [false]);
    await page.close();
  });

  test('a shortcut that is not registered shows Check binding and the back end message', async () => {
    const { page } = await open({
      answers: { get_hotkey_status: { value: { ok: false, message: 'Failed to register fallback hotkey: grab failed', accelerator: null } } },
    });
    await openSettings(page);
    await expectText(card(page).locator('.badge'), 'Check binding');
    await expectText(hint(page), 'Failed to register fallback hotkey: grab failed');
    assert.equal(await card(page).getAttribute('data-tone'), 'error');
    await fake.emit(page, 'hotkey-status', { ok: false, message: '', accelerator: null });
    await expectText(hint(page), 'Ctrl + Space hotkey ready');
    await page.close();
  });
});

describe('preferences card', () => {
  test('the boxes follow the snapshot the back end returns; "Saved" only after a stored change', async () => {
    const { page } = await open({
      answers: {
        get_settings: { value: { autostartEnabled: true, notificationsSilenced: false, onboardingCompleted: true, logPath: null } },
        get_autostart_status: { error: 'Failed to read autostart entry' },
        update_settings: { defer: true },
      },
    });
    await openSettings(page);
    const prefs = page.getByTestId('settings-card');
    const badge = prefs.locator('.badge');
    const launch = prefs.getByRole('checkbox', { name: 'Launch on startup' });
    const silence = prefs.getByRole('checkbox', { name: 'Silence notifications' });
    // Nothing has been saved yet.
    assert.equal(await badge.count(), 0);
    // The stored flag stays when the launch-at-login state cannot be read.
    assert.equal(await launch.isChecked(), true);
    assert.equal(await silence.isChecked(), false);

    await silence.click();
    assert.equal(await silence.isChecked(), false, 'unchanged until the snapshot comes back');
    assert.equal(await badge.count(), 0);
    assert.deepEqual((await fake.calls(page, 'update_settings')).map((c) => c.args), [{ updates: { notificationsSilenced: true } }]);
    await fake.resolve(page, 'update_settings', { autostartEnabled: true, notificationsSilenced: true, onboardingCompleted: true, logPath: null });
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="settings-card"] input')[1].checked);
    await expectText(badge, 'Saved');

    // The back end may answer with something else than asked: the boxes show the answer, the one
    // asked to change (launch: off) as well as the other one.
    await launch.click();
    assert.deepEqual((await fake.calls(page, 'update_settings'))[1].args, { updates: { autostartEnabled: false } });
    await fake.resolve(page, 'update_settings', { autostartEnabled: true, notificationsSilenced: false, onboardingCompleted: true });
    await page.waitForFunction(() => !document.querySelectorAll('[data-testid="settings-card"] input')[1].checked);
    assert.equal(await launch.isChecked(), true);

    await fake.set(page, 'update_settings', { error: 'Failed to save settings: No space left on device' });
    await silence.click();
    await expectText(prefs.locator('.text-error'), 'Failed to save settings: No space left on device');
    assert.equal(await silence.isChecked(), false);
    assert.equal(await badge.count(), 0);
    await page.close();
  });

  test('the launch-at-login state of the system replaces the stored flag', async () => {
    const { page } = await open({ answers: { get_autostart_status: { value: true } } });
    await openSettings(page);
    assert.equal(await page.getByTestId('settings-card').getByRole('checkbox', { name: 'Launch on startup' }).isChecked(), true);
    await page.close();
  });
});

describe('microphone check across tab switches', () => {
  test('a running check is still shown as running when the tab is opened again', async () => {
    const { page } = await open();
    await openSettings(page);
    const mic = page.getByTestId('mic-check-card');
    await mic.getByRole('button', { name: 'Start Mic Check' }).click();
    await expectText(mic.locator('.badge'), 'Live');
    await page.getByRole('tab', { name: 'History' }).click();
    await mic.waitFor({ state: 'detached' });
    await fake.emit(page, 'mic-level', { level: 0.5, peak: 0.9 });
    await page.getByRole('tab', { name: 'Settings' }).click();
    await expectText(mic.locator('.badge'), 'Live');
    assert.match(await mic.getByTestId('mic-peak').textContent(), /^Peak: [89]\d%$/);
    await mic.getByRole('button', { name: 'Stop Mic Check' }).click();
    await expectText(mic.locator('.badge'), 'Idle');
    assert.deepEqual(await micCalls(page), ['stop_mic_check', 'start_mic_check', 'stop_mic_check']);
    await page.close();
  });

  test('a reload ends a check that the new page would show as idle', async () => {
    const { page } = await open();
    await openSettings(page);
    await page.getByTestId('mic-check-card').getByRole('button', { name: 'Start Mic Check' }).click();
    await expectText(page.getByTestId('mic-check-card').locator('.badge'), 'Live');
    await page.reload();
    await waitForWorkingView(page);
    await page.waitForFunction(() => window.__fake.count('stop_mic_check') > 0);
    assert.deepEqual(await micCalls(page), ['stop_mic_check']);
    await page.close();
  });
});
