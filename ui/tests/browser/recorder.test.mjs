import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot } from './harness.mjs';
import { BACKGROUND, expectText, fake, pagesForThisFile, waitForNotifications, waitForWorkingView } from './fake-bridge.mjs';

const open = pagesForThisFile();

const output = (page) => page.getByRole('region', { name: 'Transcription output' });
const meta = (page) => page.getByTestId('transcript-meta');
const recordButton = (page) => page.locator('#recordButton');

describe('a dictation from the recorder', () => {
  test('start, partial texts, stop, transcript card and copy confirmation', async () => {
    const { page } = await open({
      clock: true,
      answers: { start_recording: { defer: true }, stop_recording: { defer: true } },
    });
    await waitForWorkingView(page);
    await expectText(recordButton(page), 'Start Recording');

    await recordButton(page).click();
    await expectText(recordButton(page), 'Starting…');
    assert.equal(await recordButton(page).isDisabled(), true);
    await fake.resolve(page, 'start_recording', 'Recording started');
    await expectText(recordButton(page), 'Stop Recording');
    await expectText(page.locator('.panel-title'), 'Listening for speech');

    await fake.emit(page, 'transcription-partial', { text: 'Hello', is_final: true, aggregate: 'Hello' });
    await expectText(output(page), 'Hello');
    await fake.emit(page, 'transcription-partial', { text: 'world', is_final: true, aggregate: 'Hello world' });
    await expectText(output(page), 'Hello world');
    await fake.emit(page, 'transcription-partial', { text: '   ', is_final: true, aggregate: null });
    await expectText(output(page), 'Hello world');
    await screenshot(page, 'recording-partial');

    await recordButton(page).click();
    await expectText(recordButton(page), 'Stopping…');
    await fake.emit(page, 'transcription-progress', 'Stopping recording and preparing audio...');
    await fake.resolve(page, 'stop_recording', 'Hello world, this is my first dictation.');
    await expectText(output(page), 'Hello world, this is my first dictation.');
    await expectText(recordButton(page), 'Start Recording');
    const metaText = await meta(page).textContent();
    assert.match(metaText, /^Microphone/);
    assert.match(metaText, /Updated \d{2}:\d{2}:\d{2}/);
    assert.match(metaText, /Copied to clipboard$/);

    const copy = page.locator('.transcript-actions button').first();
    await copy.click();
    await expectText(copy, '✓ Copied');
    assert.deepEqual((await fake.calls(page, 'plugin:clipboard-manager|write_text')).map((c) => c.args), [
      { text: 'Hello world, this is my first dictation.' },
    ]);
    await page.clock.runFor(1900);
    await expectText(copy, '✓ Copied');
    await page.clock.runFor(200);
    await expectText(copy, 'Copy');

    await page.getByRole('button', { name: 'Clear transcription text' }).click();
    await expectText(output(page), 'Finish recording or import a file to see text here.');
    assert.equal(await copy.isDisabled(), true);
    await page.close();
  });

  test('a failed start shows the back end text as an error transcript', async () => {
    const { page } = await open({ answers: { start_recording: { error: 'Failed to open input device: busy' } } });
    await waitForWorkingView(page);
    await recordButton(page).click();
    await expectText(output(page), 'Error: Failed to open input device: busy');
    await expectText(recordButton(page), 'Start Recording');
    assert.doesNotMatch(await meta(page).textContent(), /Microphone|Copied/);
    await page.close();
  });

  test('a shortcut dictation is followed from its events', async () => {
    const { page } = await open({ answers: { is_sherpa_ready: { value: false } } });
    await waitForWorkingView(page);
    await expectText(recordButton(page), 'Warming up');
    await fake.emit(page, 'start-recording', null);
    await expectText(recordButton(page), 'Stop Recording');
    assert.equal(await recordButton(page).isDisabled(), false);
    await fake.emit(page, 'stop-recording', 'From the shortcut');
    await expectText(output(page), 'From the shortcut');
    assert.match(await meta(page).textContent(), /Copied to clipboard/);
    await fake.emit(page, 'recording-error', '');
    await expectText(output(page), 'Error: Unknown error');
    await page.close();
  });

  test('a blank result claims no copy: neither in the card nor in the notification', async () => {
    const { page } = await open({ answers: BACKGROUND });
    await waitForWorkingView(page);
    // From the shortcut.
    await fake.emit(page, 'start-recording', null);
    await expectText(recordButton(page), 'Stop Recording');
    await fake.emit(page, 'stop-recording', '');
    await expectText(output(page), 'No transcription available');
    assert.doesNotMatch(await meta(page).textContent(), /Copied/);
    assert.deepEqual(await waitForNotifications(page, 2), [
      ['Recording started', 'Listening for speech...'],
      ['Transcription ready', 'No transcription available.'],
    ]);

    // From the window.
    await fake.set(page, 'stop_recording', { value: '' });
    await recordButton(page).click();
    await expectText(recordButton(page), 'Stop Recording');
    await fake.emit(page, 'transcription-partial', { text: 'uh', is_final: false, aggregate: 'uh' });
    await recordButton(page).click();
    await expectText(output(page), 'No transcription available');
    await expectText(recordButton(page), 'Start Recording');
    assert.match(await meta(page).textContent(), /^MicrophoneUpdated/);
    assert.doesNotMatch(await meta(page).textContent(), /Copied/);

    // Copy puts the shown text on the clipboard; now the card may say so.
    await page.locator('.transcript-actions button').first().click();
    await expectText(page.locator('.transcript-actions button').first(), '✓ Copied');
    assert.match(await meta(page).textContent(), /Copied to clipboard$/);
    await page.close();
  });

  test('a text the back end could not copy or save is shown with what went wrong, never claimed as copied', async () => {
    const { page } = await open({ answers: { ...BACKGROUND, stop_recording: { defer: true } } });
    await waitForWorkingView(page);
    const gaveUp = 'Could not copy to the clipboard: Failed to initialize clipboard: the main loop did not answer';
    // From the shortcut: the notification tells the failed copy in place of "Copied to clipboard.".
    await fake.emit(page, 'start-recording', null);
    await expectText(recordButton(page), 'Stop Recording');
    await fake.emit(page, 'transcription-progress', 'Stopping recording and preparing audio...');
    await fake.emit(page, 'transcription-progress', gaveUp);
    await fake.emit(page, 'transcription-progress', 'Transcription complete!');
    await fake.emit(page, 'stop-recording', 'Kept words.');
    await expectText(output(page), 'Kept words.');
    assert.deepEqual(await waitForNotifications(page, 2), [
      ['Recording started', 'Listening for speech...'],
      ['Transcription ready', gaveUp],
    ]);
    assert.match(await meta(page).textContent(), new RegExp(`${gaveUp}$`));
    assert.doesNotMatch(await meta(page).textContent(), /Copied/);

    // From the window: the card tells both; the button is free again once the answer is in.
    await recordButton(page).click();
    await expectText(recordButton(page), 'Stop Recording');
    await recordButton(page).click();
    await expectText(recordButton(page), 'Stopping…');
    await fake.emit(page, 'transcription-progress', 'Could not copy to the clipboard: Failed to initialize clipboard: no display');
    await fake.emit(page, 'transcription-progress', 'Transcription complete!');
    await fake.emit(page, 'transcription-progress', 'Not saved to history: Failed to insert: database or disk is full');
    await expectText(recordButton(page), 'Stopping…');
    await fake.resolve(page, 'stop_recording', 'Second words.');
    await expectText(output(page), 'Second words.');
    await expectText(recordButton(page), 'Start Recording');
    const metaText = await meta(page).textContent();
    assert.match(metaText, /Could not copy to the clipboard: Failed to initialize clipboard: no display/);
    assert.match(metaText, /Not saved to history: Failed to insert: database or disk is full$/);
    assert.doesNotMatch(metaText, /Copied/);
    await screenshot(page, 'recording-copy-and-save-failed');
    await page.close();
  });

  test('a stop answer that comes after a new shortcut dictation started leaves the recording on', async () => {
    const { page } = await open({ answers: { stop_recording: { defer: true } } });
    await waitForWorkingView(page);
    await fake.emit(page, 'start-recording', null);
    await recordButton(page).click();
    await expectText(recordButton(page), 'Stopping…');
    // The back end finished that stop and a new dictation began with the shortcut...
    await fake.emit(page, 'start-recording', null);
    await expectText(recordButton(page), 'Stop Recording');
    // ...before the stop's answer reached the page.
    await fake.resolve(page, 'stop_recording', 'The first dictation.');
    await expectText(output(page), 'The first dictation.');
    await expectText(recordButton(page), 'Stop Recording');
    await recordButton(page).click();
    assert.equal((await fake.calls(page, 'stop_recording')).length, 2);
    assert.equal((await fake.calls(page, 'start_recording')).length, 0);
    await page.close();
  });

  test('a stop whose copy failed, overtaken by a shortcut start, is not shown as copied when its answer comes', async () => {
    const { page } = await open({ answers: { stop_recording: { defer: true } } });
    await waitForWorkingView(page);
    await fake.emit(page, 'start-recording', null);
    await recordButton(page).click();
    await expectText(recordButton(page), 'Stopping…');
    await fake.emit(page, 'transcription-progress', 'Stopping recording and preparing audio...');
    await fake.emit(page, 'transcription-progress', 'Could not copy to the clipboard: Failed to initialize clipboard: the main loop did not answer');
    await fake.emit(page, 'transcription-progress', 'Transcription complete!');
    await fake.emit(page, 'start-recording', null);
    await expectText(recordButton(page), 'Stop Recording');
    await fake.emit(page, 'transcription-progress', 'Not saved to history: Failed to insert: database is locked');
    await fake.resolve(page, 'stop_recording', 'murlin take a note');
    await expectText(output(page), 'murlin take a note');
    const metaText = await meta(page).textContent();
    assert.match(metaText, /^MicrophoneUpdated .*Could not copy to the clipboard: Failed to initialize clipboard: the main loop did not answer/);
    assert.match(metaText, /Not saved to history: Failed to insert: database is locked$/);
    assert.doesNotMatch(metaText, /Copied/);
    await expectText(recordButton(page), 'Stop Recording');
    await page.close();
  });

  test('an error text during a stop frees the button; the stop\'s late failure leaves the next start alone', async () => {
    const { page } = await open({ answers: { start_recording: { defer: true }, stop_recording: { defer: true } } });
    await waitForWorkingView(page);
    await fake.emit(page, 'start-recording', null);
    await recordButton(page).click();
    await expectText(recordButton(page), 'Stopping…');
    await fake.emit(page, 'transcription-progress', 'Error: Failed to finalize recording');
    await expectText(recordButton(page), 'Start Recording');
    await recordButton(page).click();
    await expectText(recordButton(page), 'Starting…');
    await fake.reject(page, 'stop_recording', 'Failed to finalize recording');
    await expectText(recordButton(page), 'Starting…');
    await fake.resolve(page, 'start_recording', 'Recording started');
    await expectText(recordButton(page), 'Stop Recording');
    await page.close();
  });

  test('transcripts holding markup are shown as text', async () => {
    const { page } = await open();
    await waitForWorkingView(page);
    const hostile = '<img src=x onerror="window.__injected = true"><b>bold</b>';
    await fake.emit(page, 'transcription-partial', { text: hostile, is_final: false, aggregate: hostile });
    await expectText(output(page), hostile);
    assert.equal(await output(page).locator('img, b').count(), 0);
    await fake.emit(page, 'recording-error', hostile);
    await expectText(output(page), `Error: ${hostile}`);
    assert.equal(await page.locator('#root img').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    await page.close();
  });
});
