import { PanelStore } from './panel.svelte';
