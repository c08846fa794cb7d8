import { PanelStore } from '../app/panel.svelte';
