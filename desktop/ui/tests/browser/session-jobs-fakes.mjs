// Stand-ins for the session job browser tests: an OpenAI-compatible model server on 127.0.0.1
// answered from a script, and sessions whose audio a speech or speaker model can work on.
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, rmSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { buildProgram } from './fake-programs.mjs';


function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

/**
 * Chat completions answered by `answer(body)` when it gives a reply, else in order from `replies`
 * (each {status, text} or {status, error}), then with `fallback`. `hold(match)` keeps the next
 * completion (the next whose body `match` accepts, when given) waiting until the function it
 * returns is called. Records every completion request body.
 */
export async function scriptedLanguageModel({ fallback = { text: 'ok' }, answer = () => undefined } = {}) {
  const replies = [];
  const requests = [];
  let held = null;
  const server = http.createServer(async (req, res) => {
    const body = await readBody(req);
    const send = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (req.method === 'GET' && req.url === '/v1/models') return send(200, { object: 'list', data: [{ id: 'fake-small' }] });
    if (req.method !== 'POST' || req.url !== '/v1/chat/completions') return send(404, { error: { message: 'no such route' } });
    const parsed = JSON.parse(body || '{}');
    requests.push(parsed);
    if (held && (!held.match || held.match(parsed))) {
      const wait = held.released;
      held.arrived();
      held = null;
      await wait;
    }
    const reply = answer(parsed) ?? replies.shift() ?? fallback;
    if (reply.error) return send(reply.status ?? 500, { error: { message: reply.error } });
    send(200, {
      id: 'c1',
      object: 'chat.completion',
      model: 'fake-small',
      choices: [{ index: 0, message: { role: 'assistant', content: reply.text }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 },
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/v1`,
    requests,
    reply: (...r) => replies.push(...r),
    /** Holds the next completion; resolves `arrived` once it is waiting. */
    hold(match = null) {
      let release;
      let arrived;
      const released = new Promise((r) => (release = r));
      const arrival = new Promise((r) => (arrived = r));
      held = { released, arrived, match };
      return { release, arrived: arrival };
    },
    close: () => new Promise((r) => server.close(r)),
  };
}

/** "good night" spoken by espeak-ng as a 16 kHz FLAC block, after a second of quiet. */
export function writeSpeechFlac(file) {
  const wav = `${file}.wav`;
  execFileSync('espeak-ng', ['-w', wav, 'good night']);
  execFileSync('sox', [wav, '-r', '16000', '-c', '1', '-b', '16', file, 'pad', '1', '1']);
  rmSync(wav);
}

/**
 * Two voices in turn, a low and a high tone, six seconds each with a second between, stamped with
 * the time of its first sample as the recorder stamps its blocks.
 */
export function writeTwoVoiceFlac(file, firstSample) {
  const parts = [];
  for (const [i, [hz, vol]] of [[150, 0.3], [900, 0.5], [150, 0.3], [900, 0.5]].entries()) {
    const part = `${file}.${i}.wav`;
    execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', part, 'synth', '6', 'sine', String(hz), 'vol', String(vol), 'pad', '0', '1']);
    parts.push(part);
  }
  const stamp = `COMMENT=first_sample_epoch=${(firstSample.getTime() / 1000).toFixed(3)}`;
  execFileSync('sox', [...parts, '--comment', stamp, file]);
  for (const p of parts) rmSync(p);
}

/** A Whisper model cache under `hfHome` whose `model` decodes `script` whatever it hears. */
export function installScriptedWhisper(hfHome, model, script) {
  const tool = process.env.BRELVO_SCRIPTED_WHISPER_BIN ?? buildProgram('tests/fakes/brelvo-scripted-whisper');
  if (!existsSync(tool)) throw new Error(`${tool} not found: build the C++ tree`);
  execFileSync(tool, [hfHome, model, script]);
}

/** The stand-in speaker segmentation and embedding models in `dir`, where the backend looks. */
export function installSpeakerModels(dir) {
  const from = process.env.BRELVO_STANDIN_DIARIZATION_MODELS ?? buildProgram('tests/diarization-models');
  if (!existsSync(path.join(from, 'segmentation.onnx'))) throw new Error(`${from} has no stand-in speaker models: build the C++ tree`);
  mkdirSync(dir, { recursive: true });
  cpSync(path.join(from, 'segmentation.onnx'), path.join(dir, 'segmentation.onnx'));
  cpSync(path.join(from, 'embedding.onnx'), path.join(dir, 'embedding-titanet_en.onnx'));
}
