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
        body: "Give a speaker a name in a session's Speakers section and Brelvo remembers the voice. When that person speaks in a later recording, you get their name as a suggestion.",
      },
      {
        kind: 'feature',
        demo: 'suggest',
        title: 'One-click speaker suggestions',
        body: "When a voice sounds like someone you have named, the transcript offers their name and how sure it is. Confirm it with one click, or type the right name.",
      },
      {
        kind: 'feature',
        demo: 'people',
        title: 'A People manager in Settings',
        body: 'Settings → People lists everyone you have named and how many voice samples are kept for each. Rename someone, merge two entries for one person, or forget a person there.',
      },
      {
        kind: 'fix',
        demo: 'transcript',
        title: 'Cleaner transcripts on quiet audio',
        body: "Re-transcribing a session uses Parakeet unless you choose otherwise: it doesn't make up lines when the audio is faint. Whisper is still there to choose, with a filter against such lines.",
      },
      {
        kind: 'feature',
        demo: 'split',
        title: 'Split a recording into two',
        body: "Choose “Split here” on a line of a saved transcript to cut the session's transcript and audio into two sessions at that point.",
      },
      {
        kind: 'fix',
        demo: 'reliable',
        title: 'Faster and more reliable',
        body: 'Separating speakers and re-transcribing run in the background, so while they work the live transcript of your recording keeps coming.',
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
