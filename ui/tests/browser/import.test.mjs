import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot } from './harness.mjs';
import { BACKGROUND, expectText, fake, pagesForThisFile, waitForNotifications, waitForWorkingView } from './fake-bridge.mjs';

const open = pagesForThisFile();

const PATH = '/home/me/Voice Notes/error-log.mp3';
const output = (page) => page.getByRole('region', { name: 'Transcription output' });
const panel = (page) => page.locator('#primary-panel-import');
const button = (page, name) => panel(page).getByRole('button', { name });

async function openImportTab(page) {
  await waitForWorkingView(page);
  await page.getByRole('tab', { name: 'Import audio' }).click();
  await panel(page).waitFor();
}

describe('importing an audio file', () => {
  test('pick, transcribe with progress, cancel', async () => {
    const { page } = await open({
      answers: {
        'plugin:dialog|open': { value: PATH },
        transcribe_imported_audio: { defer: true },
        cancel_imported_audio_transcription: { defer: true },
      },
    });
    await openImportTab(page);
    await expectText(page.getByTestId('import-file-name'), 'No file selected');
    assert.equal(await button(page, 'Transcribe file').isDisabled(), true);

    await fake.emit(page, 'transcription-partial', { text: 'Earlier text', is_final: false, aggregate: 'Earlier text' });
    await button(page, 'Browse audio files').click();
    await expectText(page.getByTestId('import-file-name'), 'error-log.mp3');
    assert.deepEqual((await fake.calls(page, 'plugin:dialog|open'))[0].args, {
      options: { directory: false, multiple: false, filters: [{ name: 'Supported audio', extensions: ['wav', 'mp3', 'm4a', 'aac'] }] },
    });

    await panel(page).getByLabel('Private mode').check();
    await button(page, 'Transcribe file').click();
    await expectText(button(page, /Transcrib/), 'Transcribing…');
    assert.deepEqual((await fake.calls(page, 'transcribe_imported_audio'))[0].args, {
      path: PATH,
      options: { autoCopy: false, historyMode: 'private' },
    });
    assert.equal(await button(page, 'Browse audio files').isDisabled(), true);
    assert.equal(await panel(page).getByLabel('Private mode').isDisabled(), true);

    // The file's own name holds "error": the import goes on.
    await fake.emit(page, 'transcription-progress', `Preparing imported audio: error-log.mp3`);
    // A shortcut press during the import is refused on "recording-error": the import goes on too.
    await fake.emit(page, 'recording-error', 'Imported audio transcription is already running');
    await expectText(output(page), 'Error: Imported audio transcription is already running');
    await expectText(button(page, /Cancel/), 'Cancel import');
    await screenshot(page, 'importing');

    await page.getByRole('tab', { name: 'Recorder' }).click();
    await expectText(page.locator('#recordButton'), 'Starting…');
    await page.getByRole('tab', { name: 'Import audio' }).click();

    await button(page, 'Cancel import').click();
    await expectText(button(page, /Cancel/), 'Cancelling…');
    assert.equal(await button(page, /Cancel/).isDisabled(), true);
    await fake.resolve(page, 'cancel_imported_audio_transcription', true);
    await fake.emit(page, 'transcription-progress', 'Cancelling imported audio...');
    await fake.emit(page, 'transcription-progress', 'Imported transcription cancelled.');
    await fake.reject(page, 'transcribe_imported_audio', 'Imported transcription cancelled.');
    await expectText(button(page, /Transcribe/), 'Transcribe file');
    assert.equal(await button(page, /Cancel/).count(), 0);
    // A cancellation keeps what the card showed before.
    await expectText(output(page), 'Error: Imported audio transcription is already running');
    await page.close();
  });

  test('a finished import shows its text under the file name; an answer of "nothing runs" ends cancelling', async () => {
    const { page } = await open({
      answers: {
        'plugin:dialog|open': { value: 'C:\\Users\\me\\Team Calls\\meeting.m4a' },
        transcribe_imported_audio: { defer: true },
        cancel_imported_audio_transcription: { value: false },
      },
    });
    await openImportTab(page);
    await button(page, 'Browse audio files').click();
    await expectText(page.getByTestId('import-file-name'), 'meeting.m4a');
    await button(page, 'Transcribe file').click();
    await button(page, 'Cancel import').click();
    await expectText(button(page, /Cancel/), 'Cancel import');
    await fake.resolve(page, 'transcribe_imported_audio', {
      text: 'Minutes of the meeting.',
      copiedToClipboard: false,
      savedToHistory: true,
      sourceName: 'meeting.m4a',
      durationMs: 61000,
    });
    await expectText(output(page), 'Minutes of the meeting.');
    assert.match(await page.getByTestId('transcript-meta').textContent(), /^meeting\.m4aUpdated/);
    assert.doesNotMatch(await page.getByTestId('transcript-meta').textContent(), /Copied/);
    await page.close();
  });

  // The notification tells why a result is not in the history: private mode, or a save that failed.
  for (const [mode, answer, body] of [
    ['private', { savedToHistory: false, historyError: null }, 'Private mode skipped history.'],
    ['save', { savedToHistory: false, historyError: 'Failed to insert: database or disk is full' }, 'Not saved to history: Failed to insert: database or disk is full'],
  ]) {
    test(`history mode ${mode}, ${body}`, async () => {
      const { page } = await open({
        answers: {
          ...BACKGROUND,
          'plugin:dialog|open': { value: '/home/me/notes.wav' },
          transcribe_imported_audio: { value: { text: 'Notes.', copiedToClipboard: false, sourceName: 'notes.wav', durationMs: 1000, ...answer } },
        },
      });
      await openImportTab(page);
      await button(page, 'Browse audio files').click();
      if (mode === 'private') await panel(page).getByLabel('Private mode').check();
      await button(page, 'Transcribe file').click();
      await expectText(output(page), 'Notes.');
      assert.equal((await fake.calls(page, 'transcribe_imported_audio'))[0].args.options.historyMode, mode);
      assert.deepEqual(await waitForNotifications(page, 1), [['Imported transcription ready', body]]);
      await page.close();
    });
  }

  test('an error whose text merely mentions cancelled is an import error', async () => {
    const { page } = await open({
      answers: {
        'plugin:dialog|open': { value: '/music/cancelled-show.mp3' },
        transcribe_imported_audio: { error: 'Unsupported audio format: /music/cancelled-show.mp3' },
      },
    });
    await openImportTab(page);
    await button(page, 'Browse audio files').click();
    await expectText(page.getByTestId('import-file-name'), 'cancelled-show.mp3');
    await button(page, 'Transcribe file').click();
    await expectText(output(page), 'Error: Unsupported audio format: /music/cancelled-show.mp3');
    await page.close();
  });
});
