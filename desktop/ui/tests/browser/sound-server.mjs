// A private PulseAudio server for recording tests: a speaker sink and a microphone fed from a
// sink of its own, into which espeak-ng speech is played.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { waitUntil } from './support.mjs';

const TOOLS = ['/usr/bin/pulseaudio', '/usr/bin/pactl', '/usr/bin/paplay', '/usr/bin/espeak-ng', '/usr/bin/sox'];
export const missing = TOOLS.filter((t) => !existsSync(t));
if (missing.length > 0 && process.env.CI === 'true') throw new Error(`missing in CI: ${missing.join(', ')}`);

/** A private sound server with a speaker sink and a microphone fed from a sink of its own. */
export async function privateSoundServer() {
  const dir = mkdtempSync(path.join(tmpdir(), 'brelvo-pulse-'));
  mkdirSync(path.join(dir, 'home'));
  mkdirSync(path.join(dir, 'run'), { mode: 0o700 });
  const socket = path.join(dir, 'native');
  const env = { ...process.env, HOME: path.join(dir, 'home'), XDG_RUNTIME_DIR: path.join(dir, 'run') };
  delete env.PULSE_SERVER;
  const server = spawn(
    '/usr/bin/pulseaudio',
    [
      '--daemonize=no',
      '--exit-idle-time=-1',
      '--disallow-exit=yes',
      '--use-pid-file=no',
      '-n',
      `--load=module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      '--load=module-null-sink sink_name=test_speaker rate=48000 channels=2 norewinds=1',
      '--load=module-null-sink sink_name=test_mic_feed rate=48000 channels=1 norewinds=1',
      '--load=module-remap-source master=test_mic_feed.monitor source_name=test_mic',
      `--log-target=file:${path.join(dir, 'pulse.log')}`,
    ],
    { env, stdio: 'ignore' },
  );
  const exited = new Promise((r) => server.on('exit', r));
  const address = `unix:${socket}`;
  const pactl = (...args) => execFileSync('/usr/bin/pactl', args, { env: { ...env, PULSE_SERVER: address }, stdio: 'pipe' });
  await waitUntil(
    () => {
      try {
        pactl('info');
        return true;
      } catch {
        return false;
      }
    },
    20_000,
    'the sound server',
  );
  pactl('set-default-sink', 'test_speaker');
  pactl('set-default-source', 'test_mic');
  return {
    address,
    /** Speaks `text` into the microphone, then two seconds of quiet to close the utterance. */
    speak(text) {
      const wav = path.join(dir, 'speech.wav');
      const padded = path.join(dir, 'speech-padded.wav');
      execFileSync('/usr/bin/espeak-ng', ['-w', wav, text]);
      execFileSync('/usr/bin/sox', [wav, '-r', '48000', '-c', '1', padded, 'pad', '0', '2']);
      execFileSync('/usr/bin/paplay', ['-d', 'test_mic_feed', padded], { env: { ...env, PULSE_SERVER: address } });
    },
    async stop() {
      if (server.exitCode === null && server.signalCode === null) {
        server.kill('SIGTERM');
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
