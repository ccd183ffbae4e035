import { describe, expect, it } from 'vitest';
import { classifyProgress, progressMessage, stopNote } from './progress';

describe('classifyProgress', () => {
  const errorLog = ['/home/me/error-log.mp3', 'error-log.mp3'];
  const failedTake = ['/srv/failed takes/take1.wav', 'take1.wav'];
  it.each([
    ['Error: Failed to decode', [], 'error'],
    ['Warm-up failed: no file', [], 'error'],
    ['Recording ERROR', [], 'error'],
    ['Transcription complete!', [], null],
    ['Imported transcription complete!', [], null],
    ['Imported transcription cancelled.', [], null],
    ['Cancelling imported audio...', [], null],
    ['Stopping recording and preparing audio...', [], null],
    // The running import's own file name and path are not read.
    ['Preparing imported audio: error-log.mp3', errorLog, null],
    ['Preparing imported audio: /home/me/error-log.mp3', errorLog, null],
    ['Preparing imported audio: take1.wav', failedTake, null],
    ['Preparing imported audio: /srv/failed takes/take1.wav', failedTake, null],
    ['Error: Unsupported file: error-log.mp3', errorLog, 'error'],
    // Without a running import nothing is removed.
    ['Preparing imported audio: error-log.mp3', [], 'error'],
    // A stop's notes: it goes on and delivers its text, whatever the reason says.
    ['Could not copy to the clipboard: Failed to initialize clipboard: no display', [], null],
    ['Not saved to history: Failed to insert: database or disk is full', [], null],
    ['Error: Not saved to history: x', [], 'error'],
  ] as const)('%j (ignoring %j) is %s', (message, pieces, expected) => {
    expect(classifyProgress(message, pieces)).toBe(expected);
  });
});

describe('progressMessage', () => {
  it.each([
    ['plain', 'plain'],
    [{ message: 'Checking for models...', progress: 0, state: 'warming' }, 'Checking for models...'],
    [{ progress: 3 }, ''],
    [null, ''],
    [42, ''],
  ])('%j gives %j', (payload, expected) => {
    expect(progressMessage(payload)).toBe(expected);
  });
});

describe('stopNote', () => {
  it.each([
    ['Could not copy to the clipboard: Failed to copy to clipboard: no display', { note: 'copy', reason: 'Failed to copy to clipboard: no display' }],
    ['Not saved to history: Failed to insert: disk I/O error', { note: 'history', reason: 'Failed to insert: disk I/O error' }],
    ['Transcription complete!', null],
    ['Preparing imported audio: Not saved to history: a.wav', null],
  ])('%j gives %j', (message, expected) => {
    expect(stopNote(message)).toEqual(expected);
  });
});
