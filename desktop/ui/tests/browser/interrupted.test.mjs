// A recording whose backend was killed, in headless Chromium: the window last saw the recording
// running (the status of the process that died, answered once), then a real brelvo-backend starts
// on the folder that process left (blocks without a length, the session's live mark, no manifest),
// repairs it in the background and answers everything after.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { readManifest, writeFlac } from './sessions-seed.mjs';
import { closeBrowserAndSite, openBrowserAndSite, openPage, saveScreenshot, startBackend, waitUntil } from './support.mjs';

const ID = '20250316-093000';
const SEEN_AT = new Date(2025, 2, 16, 9, 41, 30);

/** The bytes of a FLAC block as a killed recorder leaves it: its header gives no length. */
function killedBlock(seconds) {
  const dir = mkdtempSync(path.join(tmpdir(), 'brelvo-killed-'));
  const file = path.join(dir, 'block.flac');
  writeFlac(file, seconds);
  const bytes = readFileSync(file);
  rmSync(dir, { recursive: true, force: true });
  // STREAMINFO's 36-bit total sample count ends at byte 25 of the file.
  bytes[21] &= 0xf0;
  bytes.fill(0, 22, 26);
  return bytes;
}

let browser;
let site;
before(async () => ({ browser, site } = await openBrowserAndSite()));
after(() => closeBrowserAndSite(browser, site));

describe('a recording that ended without its stop', () => {
  let backend;
  let page;
  let problems;
  let seenRecording = 0;

  before(async () => {
    backend = await startBackend({
      files: {
        [`transcript-${ID}.txt`]: '[09:30:02] You: Good morning everyone\n[09:30:09] Others: Let us look at the budget\n',
        [`.live-${ID}`]: '',
        [`recording-${ID}-you.flac`]: killedBlock(3),
        [`recording-${ID}-others.flac`]: killedBlock(4),
      },
    });
    const bridge = async (cmd, args) => {
      if (cmd === 'backend_request' && args.path.startsWith('/recording/status') && seenRecording < 1) {
        seenRecording += 1;
        return {
          status: 200,
          body: JSON.stringify({ state: 'recording', ev: 0, session_id: ID, lines: [], levels: { you: 0.2 } }),
        };
      }
      return backend.bridge(cmd, args);
    };
    ({ page, problems } = await openPage(browser, site.url, bridge));
    await page.clock.setFixedTime(SEEN_AT);
    await page.goto(site.url);
  });

  after(async () => {
    await page?.context().close();
    await backend?.stop();
  });

  test('the window says the recording stopped and the session row reads interrupted', async () => {
    const message = page.locator('.bar [role="status"]');
    // The note says what the folder kept of it, as the restarted backend lists it.
    const text = "Recording stopped: the app's background service quit at 09:41. Its transcript and audio up to then are kept in Sessions.";
    await waitUntil(async () => ((await message.textContent().catch(() => '')) ?? '').trim() === text, 60_000, 'the note');
    await waitUntil(() => readManifest(path.join(backend.dir, 'out'), ID)?.recovered_at, 60_000, 'the repair');
    await page.getByRole('button', { name: 'Sessions' }).click();
    const row = page.locator(`[data-session-id="${ID}"]`);
    await row.waitFor();
    await waitUntil(async () => (await row.locator('.sub').textContent()).includes('interrupted'), 60_000, 'the row');
    assert.match(await row.locator('.sub').textContent(), /^interrupted · 2 turns · transcript · 2 recordings$/);
    await saveScreenshot(page, 'recorder-interrupted.png');
    assert.deepEqual(problems, []);
  });
});
