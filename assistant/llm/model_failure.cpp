/*
 * Turns a caught provider exception into a ModelCallFailed that carries an HTTP status and a text
 * for the user, after logging the cause as a warning. throw_model_failure rethrows the stored
 * exception so that its catch clauses can sort it by type; the two detail functions word the 413
 * and 503 answers, and engine_log_tail adds the engine's last output to the warning for the 503
 * and 502 cases.
 */
#include "llm/model_failure.h"

#include "common/files.h"
#include "common/text.h"
#include "llm/provider.h"

#include <sstream>
#include <vector>

namespace brelvo {

// `failure` must hold an exception, because rethrowing a null pointer is undefined. The context is
// taken by value, so the added fields stay out of the caller's copy.
void throw_model_failure(const std::exception_ptr& failure, ModelFailureContext context, DiagLog& diag,
                         const std::filesystem::path& log_dir) {
  json& fields = context.fields;
  try {
    std::rethrow_exception(failure);
  } catch (const ModelCallFailed&) {
    // ModelCallFailed is itself a std::exception, so this handler must stay above the last one,
    // which would log it and turn its status into 502.
    throw;
  } catch (const ContextLengthError& e) {
    fields["error"] = e.what();
    fields["reason"] = "context_overflow";
    diag.warn(context.event, fields);
    throw ModelCallFailed(413, context_overflow_detail(context.action, context.model));
  } catch (const ModelUnavailableError& e) {
    fields["error"] = e.what();
    fields["reason"] = "model_unavailable";
    fields["architecture"] = value_or_null(e.architecture);
    fields["engine_tail"] = value_or_null(engine_log_tail(log_dir));
    diag.warn(context.event, fields);
    throw ModelCallFailed(503, model_unavailable_detail(context.model, e.architecture));
  } catch (const std::exception& e) {
    fields["error"] = e.what();
    fields["engine_tail"] = value_or_null(engine_log_tail(log_dir));
    diag.warn(context.event, fields);
    throw ModelCallFailed(502, context.fallback + e.what());
  }
}

std::string context_overflow_detail(const std::string& action, const std::string& model) {
  return "can't " + action + ": this is longer than " + model +
         "'s context window. Increase the context length on your local model server (in LM Studio, raise Context "
         "Length when loading the model), or use a model with a larger window or a shorter input.";
}

std::string model_unavailable_detail(const std::string& model, const std::optional<std::string>& architecture) {
  // The piece brings its own leading space, so the sentence closes up properly when the
  // architecture is unknown.
  std::string arch = architecture ? " (architecture '" + *architecture + "')" : "";
  return "the local engine couldn't load '" + model + "'" + arch +
         ". Its runner doesn't support this model — this is common with imported Hugging Face GGUFs of very new "
         "architectures. Pick a different model in Settings (the curated list and official library builds are "
         "known-good), or update the local engine to a version that supports it.";
}

std::optional<std::string> engine_log_tail(const std::filesystem::path& log_dir) {
  try {
    std::filesystem::path p = log_dir / "engine.log";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
    auto text = read_file(p);
    if (!text) return std::nullopt;
    std::string clean = utf8_sanitize(*text);
    std::vector<std::string> lines;
    std::istringstream in(clean);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    size_t start = lines.size() > 25 ? lines.size() - 25 : 0;
    std::string joined;
    for (size_t i = start; i < lines.size(); ++i) {
      if (i > start) joined += '\n';
      joined += lines[i];
    }
    // The length cut comes after the line cut and keeps the end, so the first line kept may be
    // partial.
    joined = utf8_tail(joined, 2000);
    if (joined.empty()) return std::nullopt;
    return joined;
  } catch (...) {
    // An unreadable engine log only leaves the tail out of a warning.
    return std::nullopt;
  }
}

}  // namespace brelvo
