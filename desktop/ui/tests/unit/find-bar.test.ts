import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

async function load() {
  vi.resetModules();
  return {
    scan: await import('../../src/lib/find/find-scan'),
    bar: await import('../../src/lib/find/find-bar.svelte'),
  };
}

function page(html: string): HTMLElement {
  document.body.innerHTML = html;
  return document.body;
}

describe('findRanges', () => {
  it.each([
    ['aaaa', 'aa', ['aa', 'aa']],
    ['Budget and budget', 'budget', ['Budget', 'budget']],
    ['abab', 'ab', ['ab', 'ab']],
    ['nothing here', 'zzz', []],
    ['any text', '', []],
  ])('in %j finds %j as %j', async (text, query, expected) => {
    const { scan } = await load();
    const root = page(`<p>${text}</p>`);
    expect(scan.findRanges(root, query).map((r) => r.toString())).toEqual(expected);
  });

  it('leaves out excluded subtrees, scripts, styles and blank nodes, in document order', async () => {
    const { scan } = await load();
    const root = page(`
      <header data-find-exclude><h1>Budget</h1><nav><span>budget</span></nav></header>
      <main><p id="one">budget one</p><script>var budget = 1;</script><style>.budget{}</style>
      <div><p id="two">second budget</p></div><p>   </p></main>`);
    const ranges = scan.findRanges(root, 'budget');
    expect(ranges.map((r) => (r.startContainer.parentElement as HTMLElement).id)).toEqual(['one', 'two']);
  });

  it('keeps ranges inside their node where lower-casing lengthens the text', async () => {
    const { scan } = await load();
    // "İ" lower-cases to two code units: without the offset map the last match would end past the node.
    const root = page('<p>İİ meeting meeting</p>');
    const ranges = scan.findRanges(root, 'meeting');
    expect(ranges.map((r) => r.toString())).toEqual(['meeting', 'meeting']);
    expect(scan.findRanges(root, 'i̇').map((r) => r.toString())).toEqual(['İ', 'İ']);
  });

  it('isExcluded answers for text inside an excluded element and outside', async () => {
    const { scan } = await load();
    page('<div data-find-exclude><b id="in">x</b></div><b id="out">y</b>');
    expect(scan.isExcluded(document.getElementById('in')!.firstChild)).toBe(true);
    expect(scan.isExcluded(document.getElementById('out')!.firstChild)).toBe(false);
  });
});

describe('FindBarState', () => {
  const opened: Array<{ close(): void }> = [];
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    for (const find of opened.splice(0)) find.close();
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  async function newBar() {
    const { bar } = await load();
    const find = new bar.FindBarState();
    opened.push(find);
    return find;
  }

  it('counts and steps with wrap-around; the counter reads as the bar shows it', async () => {
    page('<p>Dana sends the budget.</p><p>The budget is late.</p><p>budget</p>');
    const find = await newBar();
    find.show();
    expect(find.counter).toBe('');
    find.setQuery('  BUDGET ');
    expect([find.count, find.counter]).toEqual([3, '1/3']);
    find.step(1);
    find.step(1);
    expect(find.counter).toBe('3/3');
    find.step(1);
    expect(find.counter).toBe('1/3');
    find.step(-1);
    expect(find.counter).toBe('3/3');
    find.setQuery('budget');
    expect(find.counter).toBe('1/3');
    find.setQuery('absent');
    expect([find.count, find.counter]).toEqual([0, '0/0']);
    find.step(1);
    expect(find.current).toBe(0);
    find.close();
  });

  it('re-scans 150 ms after the last page change, ignoring changes inside excluded elements', async () => {
    page('<div data-find-exclude id="bar"><span id="counter">0/0</span></div><p id="list">budget</p>');
    const find = await newBar();
    find.show();
    find.setQuery('budget');
    const scan = vi.spyOn(find, 'scan');
    const list = document.getElementById('list')!;

    document.getElementById('counter')!.textContent = '1/1';
    await vi.advanceTimersByTimeAsync(1000);
    expect(scan).not.toHaveBeenCalled();

    list.append(' and budget');
    await vi.advanceTimersByTimeAsync(100);
    list.append(' budget again');
    await vi.advanceTimersByTimeAsync(100);
    expect(scan).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(50);
    expect(scan).toHaveBeenCalledTimes(1);
    expect(scan).toHaveBeenCalledWith(false);
    expect(find.count).toBe(3);

    // the scan itself changes nothing outside the bar, so no further scan follows
    await vi.advanceTimersByTimeAsync(1000);
    expect(scan).toHaveBeenCalledTimes(1);
  });

  it('keeps the current match while it still exists after a re-scan, else goes back to the first', async () => {
    page('<p id="a">budget budget budget</p>');
    const find = await newBar();
    find.show();
    find.setQuery('budget');
    find.step(1);
    find.scan(false);
    expect(find.counter).toBe('2/3');
    document.getElementById('a')!.textContent = 'budget';
    find.scan(false);
    expect(find.counter).toBe('1/1');
  });

  it('stops watching the page and drops its state on close', async () => {
    page('<p id="a">budget</p>');
    const find = await newBar();
    find.show();
    find.setQuery('budget');
    const scan = vi.spyOn(find, 'scan');
    document.getElementById('a')!.append(' budget');
    find.close();
    await vi.advanceTimersByTimeAsync(1000);
    expect(scan).not.toHaveBeenCalled();
    expect([find.open, find.count, find.current]).toEqual([false, 0, 0]);
  });

  it('marks all matches and the current one in one pair of highlights, changed in place', async () => {
    // A highlight is a set of ranges; WebKitGTK repaints the old ranges only of one that changes.
    class FakeHighlight extends Set<Range> {
      constructor(...ranges: Range[]) {
        super(ranges);
      }
    }
    const registry = new Map<string, FakeHighlight>();
    vi.stubGlobal('Highlight', FakeHighlight);
    vi.stubGlobal('CSS', { highlights: registry });
    page('<p>one budget</p><p>two budget</p>');
    const find = await newBar();
    find.show();
    find.setQuery('b');
    const [all, current] = [registry.get('find-match'), registry.get('find-current')];
    expect(all?.size).toBe(2);
    find.setQuery('budget');
    find.step(1);
    expect(registry.get('find-match')).toBe(all);
    expect(registry.get('find-current')).toBe(current);
    expect([...all!].map((r) => r.toString())).toEqual(['budget', 'budget']);
    expect([...current!].map((r) => r.startContainer.textContent)).toEqual(['two budget']);
    find.setQuery('zzz');
    expect([all!.size, current!.size]).toEqual([0, 0]);
    find.close();
    expect([...registry.keys()]).toEqual([]);
  });

  it('scrolls the current match to the middle of its scrolling container', async () => {
    page('<div id="box" style="overflow-y: auto"><p>top</p><p id="far">budget</p></div>');
    const box = document.getElementById('box')!;
    Object.defineProperty(box, 'scrollHeight', { value: 2000 });
    Object.defineProperty(box, 'clientHeight', { value: 200 });
    box.getBoundingClientRect = () => ({ top: 100, bottom: 300, height: 200 }) as DOMRect;
    Range.prototype.getBoundingClientRect = () => ({ top: 900, bottom: 920, height: 20 }) as DOMRect;
    try {
      const find = await newBar();
      find.show();
      find.setQuery('budget');
      expect(box.scrollTop).toBe(900 - 100 - 100);
    } finally {
      delete (Range.prototype as { getBoundingClientRect?: unknown }).getBoundingClientRect;
    }
  });
});
