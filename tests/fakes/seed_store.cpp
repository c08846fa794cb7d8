// Writes rows into a connector store with the store's own code, so tests outside C++ start from
// real rows:
//   brelvo-seed-store STORE ROW...
// ROW is "person:NAME[=SAMPLES]" (a voice profile enrolled SAMPLES times, 1 when left out, with a
// small made-up voice print) or "briefing:PERIOD_END:TEXT" (a saved briefing whose period ends at
// PERIOD_END, epoch seconds) or "mail:TS:SUBJECT" (a synced mail received at TS, epoch seconds,
// of the account "seeded"). The content key comes from the same secret store the backend uses
// (the environment picks it), so run it with the backend's environment. Prints "<id> <name>" per
// profile and "<id>" per briefing or mail.
#include "secrets/content_key.h"
#include "secrets/token_store.h"
#include "store/column_cipher.h"
#include "store/store.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(
        stderr,
        "usage: brelvo-seed-store STORE person:NAME[=SAMPLES] | briefing:PERIOD_END:TEXT | mail:TS:SUBJECT ...\n");
    return 2;
  }
  try {
    auto secrets = std::make_shared<brelvo::TokenStore>();
    auto cipher = std::make_shared<brelvo::ColumnCipher>(brelvo::content_key_provider(secrets));
    brelvo::Store store(argv[1], cipher);
    for (int i = 2; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg.starts_with("person:")) {
        std::string spec = arg.substr(7);
        size_t eq = spec.rfind('=');
        std::string name = eq == std::string::npos ? spec : spec.substr(0, eq);
        int samples = eq == std::string::npos ? 1 : std::stoi(spec.substr(eq + 1));
        brelvo::VoiceProfile last;
        for (int n = 0; n < samples; ++n)
          last = store.enroll_voice(name, std::vector<double>{0.1 * i, 0.2, 0.3 + 0.01 * n});
        std::printf("%s %s\n", last.profile_id.c_str(), last.name.c_str());
      } else if (arg.starts_with("briefing:")) {
        size_t colon = arg.find(':', 9);
        if (colon == std::string::npos) throw std::invalid_argument("briefing:PERIOD_END:TEXT expected: " + arg);
        brelvo::Digest d;
        d.period_end = std::stod(arg.substr(9, colon - 9));
        d.period_start = d.period_end - 86400;
        d.body = arg.substr(colon + 1);
        std::printf("%s\n", store.add_digest(d).digest_id.c_str());
      } else if (arg.starts_with("mail:")) {
        size_t colon = arg.find(':', 5);
        if (colon == std::string::npos) throw std::invalid_argument("mail:TS:SUBJECT expected: " + arg);
        brelvo::Item item;
        item.instance_id = "seeded";
        item.provider = "fake";
        item.capability = "email";
        item.ts = std::stod(arg.substr(5, colon - 5));
        item.source_id = "m" + std::to_string(i);
        item.subject = arg.substr(colon + 1);
        item.body = "Body of " + *item.subject;
        std::printf("%s\n", store.upsert_item(item).item_id.c_str());
      } else {
        throw std::invalid_argument("unknown row: " + arg);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brelvo-seed-store: %s\n", e.what());
    return 1;
  }
  return 0;
}
