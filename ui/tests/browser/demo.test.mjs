import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { screenshotSizes } from './harness.mjs';
import { expectText, fake, pagesForThisFile } from './fake-bridge.mjs';

const open = pagesForThisFile();

const FINAL =
  'Drafting a client follow-up. Murlin captures the note locally, copies it to the clipboard automatically, and keeps the workflow moving without sending audio to the cloud.';

const output = (page) => page.getByRole('region', { name: 'Transcription output' });
const record = (page) => page.locator('#recordButton');
const copy = (page) => page.locator('.transcript-actions button').first();
const body = (page) => page.evaluate(() => ({ ...document.body.dataset }));

/** Waits (polling from the test side, the page clock stands still) for the body's demo beat. */
async function expectBeat(page, beat) {
  const deadline = Date.now() + 10000;
  let actual;
  do {
    actual = await page.evaluate(() => document.body.dataset.demoState);
    if (actual === beat) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  } while (Date.now() < deadline);
  assert.equal(actual, beat);
}

/** Moves the page clock to `ms` after the demo view mounted (the page loads at the clock's start). */
async function at(page, start, ms) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.runFor(start + ms - now);
}

describe('demo mode', () => {
  test('plays the dictation on the page clock with inert controls', async () => {
    const { page } = await open({ query: '?demo=1', clock: true });
    await page.locator('body[data-demo-mounted="true"]').waitFor({ state: 'attached' });
    const start = await page.evaluate(() => Date.now());

    assert.deepEqual(await body(page), { appReady: 'true', demoMode: 'true', demoMounted: 'true', demoState: 'warming' });
    await expectText(page.locator('.panel-title'), 'Warming up Sherpa');
    await expectText(record(page), 'Warming up (18%)');
    assert.equal(await record(page).isDisabled(), true);
    assert.equal(await page.getByTestId('history-item').count(), 2);

    await at(page, start, 1200);
    await expectText(record(page), 'Warming up (67%)');
    await at(page, start, 2800);
    await expectText(page.locator('.panel-title'), 'Ready to capture');
    await expectText(record(page), 'Start Recording');
    await expectBeat(page, 'ready');

    await at(page, start, 4600);
    await expectText(page.locator('.panel-title'), 'Listening for speech');
    await expectText(record(page), 'Stop Recording');

    await at(page, start, 8500);
    await expectText(output(page), 'Drafting a client follow-up. Murlin captures the note locally,');
    assert.equal(await copy(page).isDisabled(), true);
    await expectBeat(page, 'streaming');
    assert.doesNotMatch(await page.getByTestId('transcript-meta').textContent(), /Updated/);

    await at(page, start, 14000);
    await expectText(page.locator('.panel-title'), 'Ready to capture');
    await expectText(record(page), 'Starting…');
    assert.equal(await record(page).isDisabled(), true);

    await at(page, start, 16299);
    assert.equal(await page.getByTestId('history-item').count(), 2);
    await at(page, start, 16300);
    await expectText(output(page), FINAL);
    await expectBeat(page, 'complete');
    const items = page.getByTestId('history-item');
    assert.equal(await items.count(), 3);
    const metas = await items.locator('.meta-line').allTextContents();
    assert.deepEqual(metas, ['MicrophoneJust now', 'Microphone18m ago', 'Microphone42m ago']);
    assert.match(await page.getByTestId('transcript-meta').textContent(), /^Updated \d{2}:\d{2}:\d{2}.*Copied to clipboard$/);
    assert.equal(await copy(page).isDisabled(), false);
    await expectText(record(page), 'Start Recording');

    await at(page, start, 17800);
    await expectBeat(page, 'done');

    // Inert controls: nothing changes, nothing is asked.
    await copy(page).click();
    await expectText(copy(page), 'Copy');
    await record(page).click();
    await expectText(record(page), 'Start Recording');
    await page.getByRole('button', { name: 'Clear transcription text' }).click();
    await expectText(output(page), FINAL);
    await items.first().getByRole('button', { name: 'Delete transcription' }).click();
    await items.first().getByRole('button', { name: 'Copy transcription' }).click();
    assert.equal(await items.count(), 3);
    await expectText(items.first().getByRole('button', { name: 'Copy transcription' }), 'Copy');
    await page.getByRole('tab', { name: 'Settings' }).click();
    assert.equal(await page.getByRole('tab', { name: 'History' }).getAttribute('aria-selected'), 'true');
    await page.getByRole('searchbox', { name: 'Search transcriptions' }).fill('zzz');
    assert.equal(await page.getByRole('searchbox', { name: 'Search transcriptions' }).inputValue(), '');
    await page.getByRole('tab', { name: 'Import audio' }).click();
    const privateMode = page.getByRole('checkbox', { name: 'Private mode' });
    await privateMode.click();
    assert.equal(await privateMode.isChecked(), false);
    assert.deepEqual(await fake.calls(page), []);
    await page.getByRole('tab', { name: 'Recorder' }).click();
    await screenshotSizes(page, 'demo-final');
    await page.close();
  });
});
