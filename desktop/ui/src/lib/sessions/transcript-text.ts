// A transcript as plain text, one line per row as the pane shows it, for copying it whole.
import { speakerName, type TranscriptLine } from './session-format';

export function transcriptText(lines: readonly TranscriptLine[], names: Record<string, string>): string {
  return lines
    .map((l) => [l.at, l.speaker ? `${speakerName(l.speaker, names)}:` : '', l.text].filter(Boolean).join(' '))
    .join('\n');
}
