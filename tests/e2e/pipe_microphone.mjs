// A microphone without a sound card, for journeys on a sound server without an output device:
// feeds the FIFO of a PulseAudio pipe source (module-pipe-source format=s16le rate=16000
// channels=1) in real time, 10 ms at a time, as a microphone delivers. It sends silence, and
// the samples of each WAV file (16-bit mono 16 kHz) named on a line of standard input as soon
// as it is named; once a file is sent, it prints "played FILE". Ends when standard input closes
// or the source goes away.
//
//   node pipe_microphone.mjs FIFO
import { openSync, readFileSync, writeSync } from 'node:fs';
import { createInterface } from 'node:readline';

const BYTES_PER_10_MS = 320;
const fifo = process.argv[2];
const fd = openSync(fifo, 'w');
const queued = [];

// The samples of a WAV file's "data" chunk.
function pcm(file) {
  const wav = readFileSync(file);
  for (let at = 12; at + 8 <= wav.length; ) {
    const size = wav.readUInt32LE(at + 4);
    if (wav.toString('ascii', at, at + 4) === 'data') return wav.subarray(at + 8, at + 8 + size);
    at += 8 + size + (size % 2);
  }
  throw new Error(`${file}: no data chunk`);
}

createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.trim()) queued.push({ name: line.trim(), left: pcm(line.trim()) });
}).on('close', () => process.exit(0));

const silence = Buffer.alloc(BYTES_PER_10_MS);
const start = Date.now();
let sent = 0;
function tick() {
  try {
    while (Date.now() - start >= sent * 10) {
      let piece = silence;
      const playing = queued[0];
      if (playing) {
        piece = Buffer.alloc(BYTES_PER_10_MS);
        playing.left.copy(piece, 0, 0, BYTES_PER_10_MS);
        playing.left = playing.left.subarray(BYTES_PER_10_MS);
      }
      writeSync(fd, piece);
      sent += 1;
      if (playing && playing.left.length === 0) {
        queued.shift();
        console.log(`played ${playing.name}`);
      }
    }
  } catch (error) {
    if (error.code === 'EPIPE') process.exit(0);
    throw error;
  }
  setTimeout(tick, 5);
}
tick();
