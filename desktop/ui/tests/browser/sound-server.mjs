// The private test sound server (brelvo-test-sound-server, from the C++ tree) as a child of the
// test: it prints the server's address, plays espeak-ng speech into a sink on request, and stops
// the server once its standard input closes, so a test that dies leaves no server behind.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { missingPrograms, requireComponent } from './components.mjs';
import { buildProgram } from './fake-programs.mjs';

const program = process.env.BRELVO_TEST_SOUND_SERVER_BIN ?? buildProgram('tests/recording_routes/brelvo-test-sound-server');

/** The programs the sound server needs that this machine cannot run (empty when it can). */
export function soundServerMissing() {
  const needed = [program, '/usr/bin/pulseaudio', '/usr/bin/pactl', '/usr/bin/espeak-ng', '/usr/bin/sox'];
  return missingPrograms(needed);
}

/**
 * A skip reason for a suite that needs the sound server, or false. Under CI=true a missing part
 * fails the run instead, naming it.
 */
export function soundServerSkip() {
  const missing = soundServerMissing();
  return requireComponent(missing.length === 0, missing.join(', '));
}

export async function startSoundServer() {
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const early = [];
  lines.on('line', (line) => {
    const message = JSON.parse(line);
    const next = waiting.shift();
    if (next) next(message);
    else early.push(message);
  });
  const exited = new Promise((r) => child.on('exit', r));
  const nextMessage = () =>
    early.length > 0
      ? Promise.resolve(early.shift())
      : Promise.race([
          new Promise((r) => waiting.push(r)),
          exited.then((code) => ({ error: `the sound server ended (${code})` })),
        ]);

  const first = await nextMessage();
  if (!first.server) {
    child.stdin.end();
    throw new Error(`the sound server did not start: ${first.error}`);
  }
  return {
    address: first.server,
    /** Speaks `text` into `sink` ("test_mic_feed": the microphone, "test_speaker": the call). */
    async play(sink, text) {
      child.stdin.write(`play ${sink} ${text}\n`);
      const answer = await nextMessage();
      if (answer.played !== sink) throw new Error(`could not play into ${sink}: ${answer.error}`);
    },
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}
