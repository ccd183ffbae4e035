import { describe, expect, it } from 'vitest';
import { formatBytes, formatSpeed, isDownloading, mapDownloadPayload } from './download';

const progress = { model_name: 'transcription', file_name: 'model.tar.bz2', bytes_downloaded: 10, total_bytes: 100, percentage: 10, speed_bps: 2048 };

describe('model download payloads', () => {
  it.each<[unknown, unknown]>([
    [{ type: 'FetchingManifest' }, { type: 'fetching_manifest' }],
    [{ type: 'CheckingLocal' }, { type: 'checking_local' }],
    [{ type: 'Downloading', data: progress }, { type: 'downloading', progress }],
    [{ type: 'Verifying', data: { file_name: 'silero_vad.onnx' } }, { type: 'verifying', verifyingFile: 'silero_vad.onnx' }],
    [{ type: 'Extracting', data: { file_name: 'model.tar.bz2' } }, { type: 'extracting', extractingFile: 'model.tar.bz2' }],
    [{ type: 'Complete' }, { type: 'complete' }],
    [{ type: 'Error', data: 'Checksum mismatch for model.tar.bz2' }, { type: 'error', error: 'Checksum mismatch for model.tar.bz2' }],
    // Not steps of the back end: nothing changes.
    [{ type: 'complete' }, null],
    [{ data: 'x' }, null],
    ['Complete', null],
    [null, null],
  ])('%j', (payload, state) => {
    expect(mapDownloadPayload(payload)).toEqual(state);
  });

  it.each([
    ['idle', false],
    ['fetching_manifest', true],
    ['checking_local', true],
    ['downloading', true],
    ['verifying', true],
    ['extracting', true],
    ['complete', false],
    ['error', false],
  ])('%s counts as downloading: %s', (type, downloading) => {
    expect(isDownloading({ type } as Parameters<typeof isDownloading>[0])).toBe(downloading);
  });
});

describe('size and speed texts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [487_000_000, '464.4 MB'],
    [1024 ** 3 - 1, '1024.0 MB'],
    [1073741824, '1.00 GB'],
    [5.5 * 1024 ** 3, '5.50 GB'],
  ])('%d bytes: %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([
    [0, '0 B/s'],
    [1536, '1.5 KB/s'],
    [3 * 1024 * 1024, '3.0 MB/s'],
  ])('%d bytes per second: %s', (speed, text) => {
    expect(formatSpeed(speed)).toBe(text);
  });
});
