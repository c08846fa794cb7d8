import type { PanelStore } from '../app/panel.svelte';
