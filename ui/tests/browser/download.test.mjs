import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { screenshotSizes } from './harness.mjs';
import { BACKGROUND, expectText, fake, notifications, pagesForThisFile, waitForNotifications, waitForWorkingView } from './fake-bridge.mjs';

const open = pagesForThisFile();

const FIRST_START = { autostartEnabled: false, notificationsSilenced: false, onboardingCompleted: false, logPath: null };

const dialog = (page) => page.getByRole('dialog', { name: 'Download Speech Models' });
const guide = (page) => page.getByRole('dialog', { name: 'Your first dictation' });

/** The element painted at the centre of a locator's box. */
const topmostAt = (page, locator) =>
  locator.evaluate((element) => {
    const box = element.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return element.contains(hit);
  });

describe('model download dialog', () => {
  test('first start without models: the dialog over the guide, a download through Complete', async () => {
    const { page } = await open({
      answers: {
        ...BACKGROUND,
        get_settings: { value: FIRST_START },
        models_need_download: { defer: true },
        download_models: { defer: true },
      },
    });
    const checking = page.getByTestId('model-check-layer');
    await checking.waitFor();
    await expectText(checking, 'Checking for speech models...');
    await guide(page).waitFor();
    assert.equal(await topmostAt(page, checking.locator('p')), true);

    await fake.resolve(page, 'models_need_download', true);
    await dialog(page).waitFor();
    assert.equal(await checking.count(), 0);
    await expectText(dialog(page).locator('.download-body p'), 'Murlin needs to download speech recognition models (~465 MB) to enable local transcription. This is a one-time download that stays on your device forever.');
    await expectText(dialog(page).locator('#download-subtitle'), 'Required for transcription');
    // No way to close it: the only button starts the download.
    assert.deepEqual(await dialog(page).getByRole('button').allTextContents(), ['Download Models']);
    assert.equal(await guide(page).isVisible(), true);
    assert.equal(await topmostAt(page, dialog(page).locator('h2')), true, 'the download dialog covers the guide');
    await screenshotSizes(page, 'download-idle');

    await dialog(page).getByRole('button', { name: 'Download Models' }).click();
    await expectText(dialog(page).locator('.spinner-line'), 'Checking available models...');
    assert.deepEqual((await fake.calls(page, 'download_models')).map((c) => c.args), [{}]);
    assert.deepEqual(await waitForNotifications(page, 1), [['Model download started', 'Downloading speech models...']]);
    await expectText(dialog(page).locator('.download-footer'), 'Please keep the app open during download');

    await fake.emit(page, 'model-download-state', { type: 'FetchingManifest' });
    await expectText(dialog(page).locator('.spinner-line'), 'Checking available models...');
    await fake.emit(page, 'model-download-state', { type: 'CheckingLocal' });
    await expectText(dialog(page).locator('.spinner-line'), 'Checking local cache...');

    const progress = { model_name: 'transcription', file_name: 'sherpa-onnx-model.tar.bz2', bytes_downloaded: 0, total_bytes: 1073741824, percentage: 0, speed_bps: 0 };
    await fake.emit(page, 'model-download-state', { type: 'Downloading', data: progress });
    const bar = dialog(page).getByRole('progressbar', { name: 'transcription' });
    await bar.waitFor();
    assert.equal(await bar.getAttribute('aria-valuenow'), '0');
    assert.equal(await bar.getAttribute('aria-valuemin'), '0');
    assert.equal(await bar.getAttribute('aria-valuemax'), '100');
    await expectText(dialog(page).locator('.download-percent'), '0%');
    assert.equal(await bar.locator('.download-fill').evaluate((e) => e.style.width), '0%');

    await fake.emit(page, 'model-download-state', {
      type: 'Downloading',
      data: { ...progress, bytes_downloaded: 1048576, percentage: 42, speed_bps: 1536 },
    });
    await expectText(dialog(page).locator('.download-percent'), '42%');
    assert.equal(await bar.getAttribute('aria-valuenow'), '42');
    await expectText(dialog(page).locator('.download-file'), 'sherpa-onnx-model.tar.bz2');
    await expectText(dialog(page).getByTestId('download-size'), '1.0 MB / 1.00 GB');
    await expectText(dialog(page).getByTestId('download-speed'), '1.5 KB/s');
    await expectText(dialog(page).locator('.download-footer'), 'Please keep the app open during download');
    await screenshotSizes(page, 'download-progress');

    await fake.emit(page, 'model-download-state', { type: 'Extracting', data: { file_name: 'sherpa-onnx-model.tar.bz2' } });
    await expectText(dialog(page).locator('.spinner-line'), 'Extracting sherpa-onnx-model.tar.bz2...');
    await expectText(dialog(page).locator('.download-body > p'), 'This may take a moment...');
    await fake.emit(page, 'model-download-state', { type: 'Verifying', data: { file_name: 'silero_vad.onnx' } });
    await expectText(dialog(page).locator('.spinner-line'), 'Verifying silero_vad.onnx...');

    await fake.emit(page, 'model-download-state', { type: 'Complete' });
    await dialog(page).waitFor({ state: 'detached' });
    assert.deepEqual((await waitForNotifications(page, 2))[1], ['Models ready', 'Speech models downloaded successfully.']);
    await fake.resolve(page, 'download_models', null);
    // The guide is still there, and now in front.
    assert.equal(await topmostAt(page, guide(page).locator('h2')), true);
    await screenshotSizes(page, 'onboarding');
    await page.close();
  });

  test('a failed download and Retry: the button waits for the failed call, a manifest failure has no notification', async () => {
    const { page } = await open({
      answers: { ...BACKGROUND, models_need_download: { value: true }, download_models: { defer: true } },
    });
    await dialog(page).getByRole('button', { name: 'Download Models' }).click();
    await fake.emit(page, 'model-download-state', { type: 'CheckingLocal' });
    const message = 'Checksum mismatch for silero_vad.onnx: expected 1f2e, got 9a8b';
    await fake.emit(page, 'model-download-state', { type: 'Error', data: message });
    const alert = dialog(page).getByRole('alert');
    await expectText(alert.locator('.download-alert-title'), 'Download failed');
    await expectText(alert.locator('.download-alert-message'), message);
    const retry = dialog(page).getByRole('button', { name: 'Retry Download' });
    assert.equal(await retry.isDisabled(), true, 'Retry waits for the running call');
    assert.equal(await page.locator('.download-footer').count(), 0);
    assert.deepEqual((await waitForNotifications(page, 2))[1], ['Model download failed', message]);
    await screenshotSizes(page, 'download-error');

    await fake.reject(page, 'download_models', message);
    await page.waitForFunction(() => !document.querySelector('.btn-danger')?.disabled);
    await expectText(alert.locator('.download-alert-message'), message);

    await retry.click();
    await expectText(dialog(page).locator('.spinner-line'), 'Checking available models...');
    assert.equal(await fake.calls(page, 'download_models').then((c) => c.length), 2);
    await fake.reject(page, 'download_models', 'Failed to fetch manifest: HTTP 500 Internal Server Error');
    await expectText(alert.locator('.download-alert-message'), 'Failed to fetch manifest: HTTP 500 Internal Server Error');
    await waitForNotifications(page, 3);
    assert.deepEqual((await notifications(page)).map(([title]) => title), ['Model download started', 'Model download failed', 'Model download started']);

    await retry.click();
    await fake.emit(page, 'model-download-state', { type: 'Complete' });
    await dialog(page).waitFor({ state: 'detached' });
    await waitForWorkingView(page);
    await page.close();
  });

  test('after "Complete" the warm-up runs again: from its failure to ready, the recorder and import unlock', async () => {
    const { page } = await open({ answers: { is_sherpa_ready: { value: false }, models_need_download: { value: true } } });
    const progress = (message, value, state) => fake.emit(page, 'transcription-progress', { message, progress: value, state });
    const record = page.locator('#recordButton');
    await waitForWorkingView(page);
    await dialog(page).waitFor();
    // The start-up warm-up found no models.
    await progress('Checking for models...', 0, 'warming');
    await progress('Models not found. Please download models to continue.', null, 'error');
    await fake.emit(page, 'models-need-download', null);
    await dialog(page).getByRole('button', { name: 'Download Models' }).click();
    await expectText(record, 'Warm-up failed');
    assert.equal(await record.isDisabled(), true);

    await fake.emit(page, 'model-download-state', { type: 'Complete' });
    await dialog(page).waitFor({ state: 'detached' });
    // The back end's new warm-up, with the records of the start-up one.
    await progress('Checking for models...', 0, 'warming');
    await expectText(record, 'Warming up (0%)');
    await progress('Sherpa model ready.', 100, 'warming');
    await progress('Initialising Sherpa recognizer...', 90, 'warming');
    await expectText(record, 'Warming up (90%)');
    await progress('Sherpa model ready. Warm-up took 1.2s', 100, 'ready');
    await progress('Sherpa model ready.', 100, 'ready');
    await expectText(record, 'Start Recording');
    assert.equal(await record.isDisabled(), false);
    await page.getByRole('tab', { name: 'Import audio' }).click();
    assert.equal(await page.getByRole('button', { name: 'Browse audio files' }).isDisabled(), false);
    await page.getByRole('tab', { name: 'Settings' }).click();
    await page.getByTestId('mic-check-card').waitFor();
    assert.equal(await page.getByTestId('warmup-card').count(), 0);
    await page.close();
  });

  test('models present: no layer after the answer, until the back end says models are missing', async () => {
    const { page } = await open();
    await waitForWorkingView(page);
    assert.equal(await page.locator('.download-layer').count(), 0);
    await fake.emit(page, 'models-need-download', null);
    await dialog(page).waitFor();
    await page.close();
  });

  test('a failed model check leaves the checking layer until an event decides', async () => {
    const { page, messages } = await open({ answers: { models_need_download: { error: 'boom' } } });
    await page.getByTestId('model-check-layer').waitFor();
    await page.waitForFunction(() => document.body.dataset.startupChecksPending === 'false');
    assert.equal(await page.getByTestId('model-check-layer').isVisible(), true);
    assert.ok(messages.some((m) => m.startsWith('error: Failed to check model status:')));
    await fake.emit(page, 'models-need-download', null);
    await dialog(page).waitFor();
    await page.close();
  });
});
