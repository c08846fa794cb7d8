// Exclusive claims on saved sessions for the long operations on their files (trash, combine,
// split, audio merge, re-transcription, speaker separation): a second claim on a session that
// is claimed fails at once instead of waiting. In-process only. Safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brelvo {

// A long operation was refused because another one holds the session; the message is meant for
// the user and answers 409.
struct SessionBusy : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SessionClaims {
 public:
  // Holds its sessions until destroyed or moved from.
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

   private:
    friend class SessionClaims;
    Claim(SessionClaims* owner, std::vector<std::string> ids);
    void release() noexcept;
    SessionClaims* owner_ = nullptr;
    std::vector<std::string> ids_;
  };

  // Claims every id in `ids` together, or none: nullopt when any of them is claimed already.
  // `what` names the operation for those it turns away ("a re-transcription").
  std::optional<Claim> try_claim(const std::vector<std::string>& ids, const std::string& what = "");

  bool is_claimed(const std::string& id) const;

  // What holds `id` (as given to try_claim; may be empty), or nullopt when it is free.
  std::optional<std::string> holder(const std::string& id) const;

  // The refusal text for a claim on `ids` that failed: "session '{id}' is busy: {what} is
  // running" for the first one held by a named operation, else `fallback`.
  std::string refusal(const std::vector<std::string>& ids, const std::string& fallback) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> claimed_;  // id -> what holds it
};

}  // namespace brelvo
