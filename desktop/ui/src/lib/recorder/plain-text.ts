// Texts of the backend's answers as the record bar shows them, in the user's words.
import { countOf } from '../core/format';

/** The explanation inside a "{status} {body}" failure: the body's `detail`, else the text itself. */
function failureDetail(message: string): string {
  const body = message.replace(/^\d{3}\s+/, '');
  try {
    const parsed = JSON.parse(body);
    if (parsed && typeof parsed === 'object' && typeof parsed.detail === 'string') return parsed.detail;
  } catch {
    // not JSON: the text as it is
  }
  return body;
}

/** Why the audio devices could not be listed, as the user reads it under the record bar. */
export function audioUnavailableText(message: string): string {
  const detail = failureDetail(message).replace(/^audio devices unavailable:\s*/i, '').trim();
  if (/sound server/i.test(detail))
    return "Can't reach this computer's sound system, so no microphone can be used. Check that sound works in other apps, then rescan the devices.";
  if (/no input devices found|has no input channels/i.test(detail))
    return 'No microphone found. Connect one, then rescan the devices.';
  if (/timed out/i.test(detail)) return "The sound system didn't answer in time. Rescan the devices to try again.";
  return `Audio unavailable: ${detail || 'unknown error'}`;
}

/** The stop's extraction outcome: the backend's "extracted 2 action item(s)" with a proper plural. */
export function extractionText(extraction: string): string {
  const m = /^extracted (\d+) action item\(s\)$/.exec(extraction);
  return m ? `extracted ${countOf(Number(m[1]), 'action item')}` : extraction;
}

export interface KeptSession {
  id?: string;
  transcript?: unknown;
  audio?: unknown[] | null;
}

/** What the library holds of a recording that was cut off; `session` null when it has nothing. */
export function keptText(session: KeptSession | null): string {
  const audio = (session?.audio?.length ?? 0) > 0;
  const transcript = Boolean(session?.transcript);
  if (audio && transcript) return 'Its transcript and audio up to then are kept in Sessions.';
  if (audio) return 'Its audio up to then is kept in Sessions, where you can transcribe it again.';
  if (transcript) return 'Its transcript up to then is kept in Sessions.';
  return 'Nothing of it was saved.';
}
