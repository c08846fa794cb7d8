// The notes this interface carries about its own releases, one entry per release series.
export type DemoName = 'recognize' | 'suggest' | 'people' | 'transcript' | 'split' | 'reliable';

export interface ReleaseItem {
  kind: 'feature' | 'fix';
  title: string;
  body: string;
  video?: string;
  image?: string;
  demo?: DemoName | string;
}

export interface Release {
  version: string;
  headline: string;
  items: ReleaseItem[];
}

export const ReleaseNotes: Release[] = [
  {
    version: '3.0',
    headline: 'Speakers that follow you across meetings',
    items: [
      {
        kind: 'feature',
        demo: 'recognize',
        title: 'Name a voice once — recognized everywhere',
        body: 'Name a speaker after the speakers are separated and the app remembers the voice. Later recordings suggest the same name.',
      },
      {
        kind: 'feature',
        demo: 'suggest',
        title: 'One-click speaker suggestions',
        body: 'When a voice sounds like someone you know, the transcript offers the name as a suggestion. Confirm it with one click or correct it.',
      },
      {
        kind: 'feature',
        demo: 'people',
        title: 'A People manager in Settings',
        body: 'Everyone you have named, with how many voice samples the app keeps for them. Rename, merge or forget a person there.',
      },
      {
        kind: 'fix',
        demo: 'transcript',
        title: 'Cleaner transcripts on quiet audio',
        body: 'Re-transcription now uses Parakeet by default, which does not invent lines on faint audio. Whisper is still there, with a filter.',
      },
      {
        kind: 'feature',
        demo: 'split',
        title: 'Split a recording into two',
        body: '"Split here" on a transcript line cuts the transcript and the audio into two sessions.',
      },
      {
        kind: 'fix',
        demo: 'reliable',
        title: 'Faster and more reliable',
        body: 'Speaker separation and re-transcription run outside the main process, so the live transcript keeps flowing.',
      },
    ],
  },
];

/** The notes of the series `version` belongs to ("3.0.3" → "3.0"); none for an empty version. */
export function notesFor(version: string): Release | null {
  if (!version) return null;
  const series = version.split('.').slice(0, 2).join('.');
  return ReleaseNotes.find((r) => r.version === series) ?? null;
}
