// Writes voice profiles into a connector store with the store's own code, as the recorder's
// enrolment does, so tests outside C++ start from real rows:
//   brelvo-seed-people STORE NAME[=SAMPLES] ...
// Each name is enrolled SAMPLES times (1 when left out) with a small made-up voice print. The
// content key comes from the same secret store the backend uses (the environment picks it), so
// run it with the backend's environment. Prints one "<id> <name>" line per profile.
#include "secrets/token_store.h"
#include "store/column_cipher.h"
#include "store/store.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: brelvo-seed-people STORE NAME[=SAMPLES] ...\n");
    return 2;
  }
  try {
    auto secrets = std::make_shared<brelvo::TokenStore>();
    auto cipher = std::make_shared<brelvo::ColumnCipher>(brelvo::content_key_provider(secrets));
    brelvo::Store store(argv[1], cipher);
    for (int i = 2; i < argc; ++i) {
      std::string arg = argv[i];
      size_t eq = arg.rfind('=');
      std::string name = eq == std::string::npos ? arg : arg.substr(0, eq);
      int samples = eq == std::string::npos ? 1 : std::stoi(arg.substr(eq + 1));
      brelvo::VoiceProfile last;
      for (int n = 0; n < samples; ++n)
        last = store.enroll_voice(name, std::vector<double>{0.1 * i, 0.2, 0.3 + 0.01 * n});
      std::printf("%s %s\n", last.profile_id.c_str(), last.name.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brelvo-seed-people: %s\n", e.what());
    return 1;
  }
  return 0;
}
