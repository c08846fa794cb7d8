// Which main panel is open. Every navigation button toggles its panel.

export type Panel = 'none' | 'notes' | 'digest' | 'sessions' | 'metrics' | 'trash' | 'settings';

class PanelState {
  current = $state<Panel>('none');

  /** Opens `panel`, or returns to the board when it is already open. */
  open(panel: Panel): void {
    this.current = this.current === panel ? 'none' : panel;
  }

  /** Opens `panel`, leaving it open when it already is (for views that send the user there). */
  show(panel: Panel): void {
    this.current = panel;
  }

  close(): void {
    this.current = 'none';
  }
}

export const PanelStore = new PanelState();
