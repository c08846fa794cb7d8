// The engine service without HTTP, over real parts and the fake engine: which refusal a pull
// meets first, and that an install or pull started once the backend is stopping ends at once with
// the reason instead of staying "active" for good.
#include "services/engine_service.h"
#include "fakes/fake_engine_api.h"
#include "support/facilities_parts.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

namespace brelvo {
namespace {

struct Engine : testing::FacilitiesParts {
  testing::FakeEngineApi api;
  fs::path runtime = dir / "engine-runtime.json";
  testing::ScopedEnv env{
      std::map<std::string, std::optional<std::string>>{{"BRELVO_ENGINE_DIR", (dir / "engine").string()},
                                                        {"BRELVO_ENGINE_RUNTIME", runtime.string()},
                                                        {"BRELVO_ENGINE_BIN", ""}}};
  EngineService svc{facilities,
                    EngineParts{.installer = {}, .downloader = std::make_unique<transcription::ModelDownloader>()}};

  void engine_runs() { testing::write_text(runtime, dumps_compact(api.runtime_record((dir / "models").string()))); }
};

TEST(EngineService, APullIsRefusedForTheEngineBeforeTheModel) {
  Engine e;
  EXPECT_THROW(e.svc.start_pull("  "), EngineNotRunning);
  e.engine_runs();
  EXPECT_THROW(e.svc.start_pull("  "), EngineRequestRefused);
  EXPECT_THROW(e.svc.select_model(" "), EngineRequestRefused);
  EXPECT_EQ(e.svc.pull_status()["active"], false);
}

TEST(EngineService, WorkStartedOnceStoppingEndsAtOnceWithTheReason) {
  Engine e;
  e.engine_runs();
  e.svc.stop_nowait();

  EXPECT_EQ(e.svc.start_install(), (json{{"ok", true}, {"started", true}}));
  json install = e.svc.install_status();
  EXPECT_EQ(install["active"], false) << install;
  EXPECT_EQ(install["done"], true);
  EXPECT_EQ(install["error"], "the backend is stopping");

  EXPECT_EQ(e.svc.start_pull(" m1 "), (json{{"ok", true}, {"started", true}, {"model", "m1"}}));
  json pull = e.svc.pull_status();
  EXPECT_EQ(pull["active"], false) << pull;
  EXPECT_EQ(pull["done"], true);
  EXPECT_EQ(pull["model"], "m1");
  EXPECT_EQ(pull["error"], "the backend is stopping");
  // Not left busy: the next pull is taken (and ends the same way).
  EXPECT_NO_THROW(e.svc.start_pull("m2"));
  EXPECT_TRUE(e.api.pull_bodies().empty());
}

}  // namespace
}  // namespace brelvo
