import { describe, expect, it, vi } from 'vitest';
import { FakeShell, loadModules, removeShell, useFakeShell } from './harness';

let shell: FakeShell;

useFakeShell((s) => (shell = s), { fakeTimers: false });

describe('ConfirmDialogStore', () => {
  it('starts closed with its default texts', async () => {
    const { confirm } = await loadModules();
    const s = confirm.ConfirmDialogStore;
    expect([s.open, s.title, s.body, s.confirmLabel]).toEqual([false, 'Are you sure?', '', 'Remove']);
  });

  it('runs only the latest question’s action, after closing', async () => {
    const { confirm } = await loadModules();
    const s = confirm.ConfirmDialogStore;
    const ran: string[] = [];
    s.ask('First?', 'b1', () => ran.push('first'));
    s.ask('Second?', 'b2', () => ran.push(`second open=${s.open}`), 'Delete');
    expect([s.open, s.title, s.body, s.confirmLabel]).toEqual([true, 'Second?', 'b2', 'Delete']);
    s.confirm();
    expect(ran).toEqual(['second open=false']);
    s.confirm();
    expect(ran).toHaveLength(1);
  });

  it('forgets the action on cancel', async () => {
    const { confirm } = await loadModules();
    const s = confirm.ConfirmDialogStore;
    const action = vi.fn();
    s.ask('Q?', '', action);
    s.cancel();
    s.confirm();
    expect(action).not.toHaveBeenCalled();
    expect(s.open).toBe(false);
  });
});

describe('PanelStore', () => {
  it('toggles a panel and keeps the board when Board is clicked on the board', async () => {
    const { panel } = await loadModules();
    const p = panel.PanelStore;
    p.open('sessions');
    expect(p.current).toBe('sessions');
    p.open('sessions');
    expect(p.current).toBe('none');
    p.open('none');
    expect(p.current).toBe('none');
    p.open('trash');
    p.close();
    expect(p.current).toBe('none');
  });
});

describe('ExternalLinkOpener', () => {
  it.each([
    ['https://example.test/a', true],
    ['HTTP://EXAMPLE.TEST', true],
    ['mailto:someone@example.test', true],
    ['message:%3Cabc%3E', true],
    ['x-apple.systempreferences:com.apple.preference', true],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['tel:123', false],
    ['  https://example.test', false],
  ])('%s opens: %s', async (url, opens) => {
    const { link } = await loadModules();
    shell.commands.set('plugin:opener|open_url', () => null);
    await link.ExternalLinkOpener(url);
    const calls = shell.invocations.filter((i) => i.cmd === 'plugin:opener|open_url');
    expect(calls).toEqual(opens ? [{ cmd: 'plugin:opener|open_url', args: { url } }] : []);
  });

  it('opens a new browsing context in browser mode', async () => {
    removeShell();
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    const { link } = await loadModules();
    await link.ExternalLinkOpener('https://example.test');
    expect(open).toHaveBeenCalledWith('https://example.test', '_blank', 'noopener,noreferrer');
  });
});

describe('renderMarkdown', () => {
  it('sanitises markup and keeps single line breaks', async () => {
    const { markdown } = await loadModules();
    const html = markdown.renderMarkdown('**hi**\nnext <img src=x onerror="alert(1)"><script>alert(2)</script> [a](https://example.test)');
    expect(html).toContain('<strong>hi</strong><br>');
    expect(html).not.toContain('onerror');
    expect(html).not.toContain('<script');
    expect(html).toContain('href="https://example.test"');
    expect(markdown.renderMarkdown('[x](javascript:alert(1))')).not.toContain('javascript:');
  });

  it.each([
    // [case, text, expected HTML with whitespace between tags removed]
    [
      'a title under the last item starts a new paragraph',
      'What happened\n- Budget set at 40k\n- Launch moved\nDecisions\n- Ship Friday',
      '<p>What happened</p><ul><li>Budget set at 40k</li><li>Launch moved</li></ul><p>Decisions</p><ul><li>Ship Friday</li></ul>',
    ],
    ['an indented line stays in its item', '- one\n  more of one\n- two', '<ul><li>one<br>more of one</li><li>two</li></ul>'],
    ['a fenced block is left alone', '- a\n```\nx\n```', '<ul><li>a</li></ul><pre><code>x\n</code></pre>'],
  ])('summary form: %s', async (_name, text, html) => {
    const { markdown } = await loadModules();
    expect(markdown.renderMarkdown(text).replace(/>\s+</g, '><').trim()).toBe(html);
  });

  it('sends link clicks to the opener instead of following them', async () => {
    const { markdown } = await loadModules();
    shell.commands.set('plugin:opener|open_url', () => null);
    const box = document.createElement('div');
    box.innerHTML = markdown.renderMarkdown('see [docs](https://example.test/docs)');
    box.addEventListener('click', markdown.openMarkdownLink);
    document.body.append(box);
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    box.querySelector('a')!.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    await Promise.resolve();
    expect(shell.invocations.at(-1)).toEqual({ cmd: 'plugin:opener|open_url', args: { url: 'https://example.test/docs' } });
    box.remove();
  });
});
