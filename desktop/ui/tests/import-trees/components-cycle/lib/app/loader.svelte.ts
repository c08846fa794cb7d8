export const v = () => import('../b/View.svelte');
