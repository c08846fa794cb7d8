#!/bin/bash
# Makes the two-track meeting of the recorder's fixture test from espeak-ng speech: 16 kHz mono
# 16-bit FLAC, both tracks of one length. Run once; the test reads the stored files, since
# another espeak-ng version speaks differently. Prints the clip times the test's script uses.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
say() {  # say NAME TEXT
  espeak-ng -w "$tmp/$1.raw.wav" "$2"
  sox "$tmp/$1.raw.wav" -r 16000 -c 1 -b 16 "$tmp/$1.wav" silence 1 0.01 0.1% reverse silence 1 0.01 0.1% reverse
}
gap() {  # gap NAME SECONDS
  sox -n -r 16000 -c 1 -b 16 "$tmp/$1.wav" trim 0 "$2"
}
len() { soxi -D "$tmp/$1.wav"; }

say a "Good morning everyone, let us look at the numbers for the third quarter."
say b1 "The budget is tight this year,"
say b2 "but we can still hire two people."
say c "I will send the plan to everyone before Friday, so that we can all review it together next week."
say d "Thanks, that sounds good to me."
say e1 "Can we meet"
say e2 "on Thursday afternoon?"
say f "Sure, send it over when it is ready."

# You: A, a pause, B resumed after a short breath, a long pause while the others speak, then C.
gap lead 1.0; gap p1 1.5; gap breath 0.3; gap p_you 8.0; gap tail 3.0
sox "$tmp/lead.wav" "$tmp/a.wav" "$tmp/p1.wav" "$tmp/b1.wav" "$tmp/breath.wav" "$tmp/b2.wav" \
    "$tmp/p_you.wav" "$tmp/c.wav" "$tmp/tail.wav" "$tmp/you.wav"
b_end=$(echo "1.0 + $(len a) + 1.5 + $(len b1) + 0.3 + $(len b2)" | bc -l)
c_start=$(echo "$b_end + 8.0" | bc -l)
# Others: D and E (resumed after a short breath) in the pause, F while the microphone is muted.
d_start=$(echo "$b_end + 1.0" | bc -l)
gap o_lead "$d_start"; gap p2 1.2; gap breath2 0.25
sox "$tmp/o_lead.wav" "$tmp/d.wav" "$tmp/p2.wav" "$tmp/e1.wav" "$tmp/breath2.wav" "$tmp/e2.wav" "$tmp/o1.wav"
f_start=$(echo "$c_start + 2.0" | bc -l)
gap o_gap "$(echo "$f_start - $(len o1)" | bc -l)"
sox "$tmp/o1.wav" "$tmp/o_gap.wav" "$tmp/f.wav" "$tmp/o2.wav"
total=$(len you)
gap o_tail "$(echo "$total - $(len o2)" | bc -l)"
sox "$tmp/o2.wav" "$tmp/o_tail.wav" "$tmp/others.wav"
sox "$tmp/you.wav" "$out/meeting-you.flac"
sox "$tmp/others.wav" "$out/meeting-others.flac"
echo "you: $(soxi -D "$out/meeting-you.flac") s, others: $(soxi -D "$out/meeting-others.flac") s"
echo "c starts at $c_start s (lasts $(len c) s); f at $f_start s (lasts $(len f) s)"
