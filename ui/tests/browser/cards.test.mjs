import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot } from './harness.mjs';
import { expectText, fake, pagesForThisFile, waitForWorkingView } from './fake-bridge.mjs';

const open = pagesForThisFile();

async function openSettings(page) {
  await waitForWorkingView(page);
  await page.getByRole('tab', { name: 'Settings' }).click();
  await page.getByTestId('mic-check-card').waitFor();
}

describe('warm-up card', () => {
  test('follows the warm-up records and disappears when ready', async () => {
    const { page } = await open({ answers: { is_sherpa_ready: { value: false } } });
    await openSettings(page);
    const card = page.getByTestId('warmup-card');
    const record = page.locator('#recordButton');
    await expectText(card.locator('.badge'), 'Idle');
    await expectText(card.locator('.card-line'), 'Sherpa warm-up pending...');
    await expectText(record, 'Warming up');
    assert.equal(await record.isDisabled(), true);

    await fake.emit(page, 'transcription-progress', { message: 'Checking for models...', progress: 0, state: 'warming' });
    await expectText(card.locator('.badge'), 'Preparing');
    await expectText(card.getByRole('progressbar'), '');
    assert.equal(await card.getByRole('progressbar').getAttribute('aria-valuenow'), '0');
    await expectText(record, 'Warming up (0%)');
    await fake.emit(page, 'transcription-progress', { message: 'Loading recognizer...', progress: 67, state: 'warming' });
    await expectText(record, 'Warming up (67%)');
    await expectText(page.locator('.panel-title'), 'Warming up Sherpa');
    await expectText(page.locator('.guidance'), 'Loading recognizer...');
    await screenshot(page, 'warming');

    await fake.emit(page, 'transcription-progress', { message: 'Sherpa model ready.', progress: 100, state: 'ready' });
    await card.waitFor({ state: 'detached' });
    await expectText(record, 'Start Recording');
    assert.equal(await record.isDisabled(), false);
    await page.close();
  });

  test('an error record shows Attention without a progress bar', async () => {
    const { page } = await open({ answers: { is_sherpa_ready: { value: false } } });
    await openSettings(page);
    await fake.emit(page, 'transcription-progress', { message: 'Warm-up failed: no recognizer', progress: null, state: 'error' });
    const card = page.getByTestId('warmup-card');
    await expectText(card.locator('.badge'), 'Attention');
    await expectText(card.locator('.card-line'), 'Warm-up failed: no recognizer');
    assert.equal(await card.getByRole('progressbar').count(), 0);
    assert.equal(await card.getAttribute('data-tone'), 'error');
    await expectText(page.locator('#recordButton'), 'Warm-up failed');
    await page.close();
  });
});

describe('microphone check card', () => {
  test('the meter shows each level and decays every 90 ms', async () => {
    const { page } = await open({ clock: true });
    await openSettings(page);
    const card = page.getByTestId('mic-check-card');
    const meter = card.getByRole('meter', { name: 'Microphone volume' });
    await card.getByRole('button', { name: 'Start Mic Check' }).click();
    await expectText(card.locator('.badge'), 'Live');
    await expectText(card.locator('.meter-foot span').nth(1), 'Waiting for input');

    await fake.emit(page, 'mic-level', { level: 1, peak: 1 });
    await page.waitForFunction(() => document.querySelector('[role="meter"]')?.getAttribute('aria-valuenow') === '100');
    assert.match(await card.locator('.meter-foot span').nth(1).textContent(), /^Updated \d{2}:\d{2}:\d{2}/);
    await page.clock.runFor(90 * 10);
    assert.equal(await meter.getAttribute('aria-valuenow'), '50');
    await page.clock.runFor(90 * 10);
    assert.equal(await meter.getAttribute('aria-valuenow'), '0');
    await expectText(card.getByTestId('mic-peak'), 'Peak: 60%');
    await page.clock.runFor(90 * 30);
    await expectText(card.getByTestId('mic-peak'), 'Peak: 0%');

    await fake.emit(page, 'mic-level', { level: 0.4 });
    await expectText(card.getByTestId('mic-peak'), 'Peak: 40%');

    await card.getByRole('button', { name: 'Stop Mic Check' }).click();
    await expectText(card.locator('.badge'), 'Idle');
    assert.equal(await meter.getAttribute('aria-valuenow'), '0');
    await fake.emit(page, 'mic-level', { level: 1, peak: 1 });
    await expectText(card.getByTestId('mic-peak'), 'Peak: 0%');
    // The first stop is the page's own at start (no check of an earlier page is left running).
    assert.deepEqual((await fake.calls(page)).filter((c) => c.cmd.endsWith('mic_check')).map((c) => c.cmd), [
      'stop_mic_check',
      'start_mic_check',
      'stop_mic_check',
    ]);
    await page.close();
  });

  test('a refused start shows the back end text and stays idle', async () => {
    const refusal = 'Wait for imported audio transcription to finish before running Mic Check';
    const { page } = await open({ answers: { start_mic_check: { error: refusal } } });
    await openSettings(page);
    const card = page.getByTestId('mic-check-card');
    await card.getByRole('button', { name: 'Start Mic Check' }).click();
    await expectText(card.locator('.text-error'), refusal);
    await expectText(card.locator('.badge'), 'Idle');
    assert.equal(await card.getAttribute('data-tone'), 'error');
    await page.close();
  });
});
