import { t } from './t';
export const S = t;
