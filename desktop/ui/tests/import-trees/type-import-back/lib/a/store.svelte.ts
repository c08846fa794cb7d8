export const load = () => import('./review');
