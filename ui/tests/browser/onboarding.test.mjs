import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { expectText, fake, pagesForThisFile, waitForWorkingView } from './fake-bridge.mjs';

const open = pagesForThisFile();

const FIRST_START = { autostartEnabled: false, notificationsSilenced: false, onboardingCompleted: false, logPath: null };
const guide = (page) => page.getByRole('dialog', { name: 'Your first dictation' });

describe('onboarding guide', () => {
  test('texts, the shortcut chip, Saving… and closing only on a snapshot with the flag', async () => {
    const { page } = await open({
      answers: {
        get_settings: { value: FIRST_START },
        get_hotkey_status: { value: { ok: true, message: 'Ctrl + Shift + Space hotkey ready', accelerator: 'Ctrl + Shift + Space' } },
        update_settings: { defer: true },
      },
    });
    await guide(page).waitFor();
    assert.equal(await guide(page).evaluate((d) => d.tagName === 'DIALOG' && d.open && !d.matches(':modal')), true, 'an open, non-modal dialog');
    await expectText(guide(page).locator('.onboarding-kicker'), 'Welcome to Murlin');
    const steps = await guide(page).locator('ol > li').allTextContents();
    assert.equal(steps.length, 3);
    assert.match(steps[0], /Let the speech model finish downloading and wait for the recorder to be ready\.$/);
    assert.equal(
      steps[1],
      'Say one sentence. Click Start Recording and say, “This is my first dictation.” Click Stop Recording when finished. You can also use Ctrl + Shift + Space to start and stop.',
    );
    assert.equal(
      steps[2],
      'Check and paste. Read your transcription, then paste into a blank document. If it was not copied automatically, click Copy first. Use Ctrl+V on Windows or Command+V on macOS.',
    );
    await fake.emit(page, 'hotkey-status', { ok: true, message: 'Alt + K hotkey ready', accelerator: 'Alt + K' });
    await expectText(guide(page).locator('kbd'), 'Alt + K');
    assert.equal(await page.getByRole('region', { name: 'Recording console' }).count(), 0);

    // The consent is stored at once, before the guide closes.
    await guide(page).getByRole('checkbox', { name: 'Share setup milestones' }).check();
    assert.equal(await page.evaluate(() => localStorage.getItem('murlin_activation_analytics_consent')), 'true');

    const skip = guide(page).getByRole('button', { name: 'Skip guide' });
    await guide(page).getByRole('button', { name: 'Continue to setup' }).click();
    await expectText(guide(page).locator('.btn-parch'), 'Saving…');
    assert.equal(await skip.isDisabled(), true);
    assert.deepEqual((await fake.calls(page, 'update_settings')).map((c) => c.args), [{ updates: { onboardingCompleted: true } }]);
    // An answer without the flag keeps the guide open.
    await fake.resolve(page, 'update_settings', FIRST_START);
    await expectText(guide(page).locator('.btn-parch'), 'Continue to setup');
    assert.equal(await skip.isDisabled(), false);

    await skip.click();
    await fake.resolve(page, 'update_settings', { ...FIRST_START, onboardingCompleted: true });
    await waitForWorkingView(page);
    assert.equal(await guide(page).count(), 0);
    await page.close();
  });

  test('a failed save shows the error in the guide and both buttons work again', async () => {
    const { page } = await open({
      answers: { get_settings: { value: FIRST_START }, update_settings: { error: 'Failed to write settings file: read-only' } },
    });
    await guide(page).getByRole('button', { name: 'Skip guide' }).click();
    await expectText(guide(page).locator('.alert-error'), 'Failed to write settings file: read-only');
    assert.equal(await guide(page).getByRole('button', { name: 'Continue to setup' }).isDisabled(), false);
    await page.close();
  });
});
