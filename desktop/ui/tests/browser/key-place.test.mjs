// The API key line against a real brelvo-backend on a keyring that has no "default" collection
// (gnome-keyring as a first start on a new home leaves it): the key goes to the owner-only file,
// and the page names that file before and after the key is saved.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { secretService } from './settings-fakes.mjs';
import { closeBrowserAndSite, openBrowserAndSite, openPage, startBackend } from './support.mjs';

const KEY = 'sk-test-7a2c-place-not-for-anyone';

let browser;
let site;
let dir;
let keyring;
let backend;
before(async () => {
  ({ browser, site } = await openBrowserAndSite());
  dir = mkdtempSync(path.join(tmpdir(), 'brelvo-key-place-'));
  keyring = await secretService(path.join(dir, 'keyring'), { bare: true });
  backend = await startBackend({
    env: keyring.env,
    config: { llm: { provider: 'openai', model: 'gpt-test', api_key_env: 'BRELVO_TEST_NO_SUCH_KEY' } },
  });
});
after(async () => {
  await backend?.stop();
  keyring?.stop();
  await closeBrowserAndSite(browser, site);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('a key kept in the file is said to be there, with the file named', async () => {
  const file = path.join(backend.dir, 'mcp-tokens.json');
  const { page, context, problems } = await openPage(browser, site.url, (cmd, args) =>
    cmd.startsWith('plugin:') ? null : backend.bridge(cmd, args),
  );
  try {
    await page.goto(site.url);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('navigation', { name: 'Settings categories' }).getByRole('button', { name: 'AI Provider' }).click();
    const line = page.getByTestId('key-line');
    await line
      .filter({ hasText: `No key set. A key you save is stored in the owner-only file ${file}, not in your OS keychain.` })
      .waitFor();

    await page.getByLabel('API key', { exact: true }).fill(KEY);
    await page.getByRole('button', { name: 'Save key' }).click();
    await line.filter({ hasText: `Stored in the owner-only file ${file} ✓` }).waitFor();
    assert.doesNotMatch(await line.textContent(), /keychain/);

    const answer = JSON.parse((await backend.request('GET', '/config/llm')).body);
    assert.equal(answer.key_storage_backend, 'file');
    assert.equal(answer.key_storage_file, file);
    assert.equal(JSON.parse(readFileSync(file, 'utf8'))['llm-key:openai'].secret, KEY);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
