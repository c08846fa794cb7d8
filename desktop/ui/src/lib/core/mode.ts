// Desktop mode or browser development mode, decided once when the script loads.
import { isShellPresent } from '../bridge';

/** True inside the desktop window; false in an ordinary browser during development. */
export const desktopMode: boolean = isShellPresent();
