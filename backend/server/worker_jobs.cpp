#include "diarization/diarize_session.h"
#include "retranscribe/retranscribe.h"
#include "server/app.h"

namespace brelvo {

namespace {

std::optional<std::string> optional_text(const json& kwargs, const char* name) {
  if (!kwargs.contains(name) || !kwargs[name].is_string()) return std::nullopt;
  return kwargs[name].get<std::string>();
}

}  // namespace

const worker::JobTable& backend_job_functions() {
  static const worker::JobTable table = {
      {"retranscribe_session",
       [](const json& kwargs, const worker::ProgressFn& progress) {
         return retranscribe::retranscribe_session(
             fs::path(kwargs.at("folder").get<std::string>()), kwargs.at("session_id").get<std::string>(),
             kwargs.at("engine").get<std::string>(), kwargs.at("model").get<std::string>(), {}, {}, progress);
       }},
      {"diarize_session",
       [](const json& kwargs, const worker::ProgressFn& progress) {
         diarization::DiarizeSessionOptions options;
         options.engine = kwargs.at("engine").get<std::string>();
         options.model = kwargs.at("model").get<std::string>();
         options.num_speakers = kwargs.value("num_speakers", 0);
         options.retranscribe = kwargs.value("retranscribe", false);
         options.diarize_you = kwargs.value("diarize_you", false);
         options.embedding = optional_text(kwargs, "embedding");
         options.progress = progress;
         return diarization::diarize_session(fs::path(kwargs.at("folder").get<std::string>()),
                                             kwargs.at("session_id").get<std::string>(), options);
       }},
  };
  return table;
}

}  // namespace brelvo
