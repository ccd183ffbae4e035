import { describe, expect, it } from 'vitest';
import { applyWarmupUpdate, INITIAL_WARMUP, type WarmupStatus } from './warmup';

const idle = INITIAL_WARMUP;
const warming = (progress: number | null, message = 'Loading...'): WarmupStatus => ({ state: 'warming', message, progress });
const ready: WarmupStatus = { state: 'ready', message: 'Sherpa model ready.', progress: 100 };
const error: WarmupStatus = { state: 'error', message: 'Warm-up failed: x', progress: null };

describe('applyWarmupUpdate', () => {
  it.each<[string, WarmupStatus, unknown, WarmupStatus, string[]?]>([
    ['start record', idle, { message: 'Checking for models...', progress: 0, state: 'warming' }, warming(0, 'Checking for models...')],
    ['ready record', warming(40), { message: 'Sherpa model ready.', progress: 100, state: 'ready' }, ready],
    ['ready record forces 100', warming(40), { message: 'Sherpa model ready.', progress: 7, state: 'ready' }, ready],
    ['error record clears progress', warming(40), { message: 'Models not found.', progress: null, state: 'error' }, { state: 'error', message: 'Models not found.', progress: null }],
    ['progress is rounded half up', warming(0), { message: 'Loading', progress: 66.5, state: 'warming' }, warming(67, 'Loading')],
    ['progress is held within 0-100', warming(0), { message: 'Loading', progress: 140, state: 'warming' }, warming(100, 'Loading')],
    ['record without progress keeps the old one', warming(30), { message: 'Still loading', progress: null, state: 'warming' }, warming(30, 'Still loading')],
    ['idle with progress becomes warming', idle, { message: 'Step', progress: 10 }, warming(10, 'Step')],
    ['text naming the model and preparing', ready, 'Preparing Sherpa model', { state: 'warming', message: 'Preparing Sherpa model', progress: 100 }],
    ['ready text from idle', idle, 'Sherpa model ready.', ready],
    ['ready text never ends warming', warming(50), 'Sherpa model ready.', warming(50, 'Sherpa model ready.')],
    ['error text naming Sherpa', ready, 'Error: Failed to create Sherpa recognizer: bad', { state: 'error', message: 'Error: Failed to create Sherpa recognizer: bad', progress: null }],
    ['text without the three words changes no state', ready, 'Transcription complete!', { ...ready, message: 'Transcription complete!' }],
    ['error text without the three words', ready, 'Error: Not recording', { ...ready, message: 'Error: Not recording' }],
    ['empty text is ignored', error, '', error],
    ['null is ignored', error, null, error],
    // A file name of the user's own never moves the state.
    ['import of a file named like a model', ready, 'Preparing imported audio: model-notes.wav', { ...ready, message: 'Preparing imported audio: model-notes.wav' }, ['/home/me/model-notes.wav', 'model-notes.wav']],
    ['the same text with no running import', ready, 'Preparing imported audio: model-notes.wav', { state: 'warming', message: 'Preparing imported audio: model-notes.wav', progress: 100 }],
  ])('%s', (_, current, input, expected, pieces) => {
    expect(applyWarmupUpdate(current, input, pieces)).toEqual(expected);
  });
});
