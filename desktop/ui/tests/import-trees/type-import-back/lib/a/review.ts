import type { Store } from './store.svelte';
export const x = 1;
