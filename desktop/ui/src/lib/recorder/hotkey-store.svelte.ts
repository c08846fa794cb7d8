// The three global shortcuts: the chords wanted, what the window shell registered, and why a
// registration failed. Registration goes through the shell's global-shortcut plugin.
import { channel, invoke } from '../bridge';
import { BackendClient } from '../core/backend-client';
import { FrontendLog } from '../core/frontend-log';
import { desktopMode } from '../core/mode';
import { errorMessage } from '../core/time';
import { RecorderStore } from './recorder-store.svelte';

export type HotkeyAction = 'mute' | 'summary' | 'question';
export type HotkeyStatus = 'off' | 'ok' | 'error' | 'unsupported';

export const HOTKEY_ACTIONS: Array<{ action: HotkeyAction; label: string; hint: string }> = [
  { action: 'mute', label: 'Mute / unmute microphone', hint: 'Toggles the mic on the live recording' },
  { action: 'summary', label: 'Summarize last 5 minutes', hint: 'Saves a catch-up note' },
  { action: 'question', label: 'What was I just asked?', hint: 'Finds the question aimed at you' },
];

export const DEFAULT_CHORDS: Record<HotkeyAction, string> = {
  mute: 'CommandOrControl+Alt+M',
  summary: 'CommandOrControl+Alt+S',
  question: 'CommandOrControl+Alt+Q',
};

type Chords = Record<string, string>;

class HotkeyState {
  chords = $state<Chords>({ ...DEFAULT_CHORDS });
  status = $state<Record<HotkeyAction, HotkeyStatus>>({ mute: 'off', summary: 'off', question: 'off' });
  errors = $state<Record<string, string>>({});
  /** Runs an action's effect. Only presses during a recording reach it. */
  onAction(action: HotkeyAction): void {
    if (action === 'mute') void RecorderStore.requestMicMute(!RecorderStore.micMuted);
    else void RecorderStore.quickNote(action);
  }
  #registered: Partial<Record<HotkeyAction, string>> = {};

  async init(): Promise<void> {
    let chords: Chords = { ...DEFAULT_CHORDS };
    try {
      const answer = await BackendClient<{ hotkeys?: Chords }>('/config/hotkeys', { silent: true });
      chords = { ...chords, ...(answer?.hotkeys ?? {}) };
    } catch {
      // the defaults stay
    }
    await this.apply(chords);
  }

  /** Stores the map and registers it; a refusal reaches the caller. */
  async save(map: Chords): Promise<void> {
    await BackendClient('/config/hotkeys', { method: 'PUT', body: { hotkeys: map } });
    await this.apply(map);
  }

  /** Unregisters every chord so that pressing it reaches the page instead. */
  async suspend(): Promise<void> {
    if (!desktopMode) return;
    for (const { action } of HOTKEY_ACTIONS) {
      const chord = this.#registered[action];
      if (!chord) continue;
      await this.#unregister(chord);
      delete this.#registered[action];
    }
  }

  async resume(): Promise<void> {
    await this.apply(this.chords);
  }

  async apply(map: Chords): Promise<void> {
    this.chords = { ...map };
    if (!desktopMode) {
      for (const { action } of HOTKEY_ACTIONS) this.status[action] = 'unsupported';
      return;
    }
    for (const { action } of HOTKEY_ACTIONS) {
      const wanted = (map[action] ?? '').trim();
      const current = this.#registered[action];
      if (current === wanted && this.status[action] === 'ok') continue;
      if (current) {
        await this.#unregister(current);
        delete this.#registered[action];
      }
      if (!wanted) {
        this.status[action] = 'off';
        delete this.errors[action];
        continue;
      }
      try {
        const handler = channel<{ state?: string }>((event) => {
          if (event?.state === 'Pressed' && RecorderStore.active) this.onAction(action);
        });
        await invoke('plugin:global-shortcut|register', { shortcuts: [wanted], handler: handler.id });
        this.#registered[action] = wanted;
        this.status[action] = 'ok';
        delete this.errors[action];
      } catch (e) {
        this.status[action] = 'error';
        this.errors[action] = errorMessage(e);
        FrontendLog.log('hotkey_register_failed', { hotkey: action, error: errorMessage(e) }, 'warn');
      }
    }
  }

  async #unregister(chord: string): Promise<void> {
    try {
      await invoke('plugin:global-shortcut|unregister', { shortcuts: [chord] });
    } catch {
      // a stale registration never blocks a new one
    }
  }
}

export const HotkeyStore = new HotkeyState();
