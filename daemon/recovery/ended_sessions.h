#pragma once

// Ended sessions whose EndSession a recovery service may not have taken (there
// was none, or it died with the command in its queue). Such an end leaves the
// session's file behind, and a Snapshot of the ended id would answer its old
// screen: each end is kept until a service is known to have taken it (it
// answered a request queued after it, or its flush), sent again first thing to
// the next service started, and its file removed by the daemon at the shutdown
// when none took it.
//
// Marks order the ends and the requests queued among them: a request's mark is
// taken as it is queued, so its answer tells which ends its service had taken.
// Not locked: the client's lock guards it, since queuing a command and
// marking it are one step.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvel::daemon::recovery {

class EndedSessions {
 public:
  // Ends kept at most: past it the oldest is forgotten (a service that
  // answers no request for so many ends).
  static constexpr std::size_t kLimit = 4096;

  // The next mark, for a request about to be queued.
  std::uint64_t take_mark() { return ++next_mark_; }
  // The session's end, queued to the service `generation` (0: to none).
  void ended(const std::string& session_id, std::uint64_t generation);
  // A new life of the id: the end of its last one is not sent again.
  void forget(const std::string& session_id) { ends_.erase(session_id); }
  bool contains(const std::string& session_id) const { return ends_.contains(session_id); }
  // The ends no living service took, for the service `generation` being
  // started, as they go to it: all but those `kept` says to leave.
  template <class Kept>
  std::vector<std::string> resend_to(std::uint64_t generation, const Kept& kept) {
    std::vector<std::string> ids;
    for (auto& [session_id, end] : ends_) {
      if (kept(session_id)) continue;
      end = End{generation, ++next_mark_};
      ids.push_back(session_id);
    }
    return ids;
  }
  // The service `generation` answered a request queued at `mark`: it took
  // every end queued to it before.
  void taken(std::uint64_t generation, std::uint64_t mark);
  // Every end kept, forgotten: their files are the daemon's to remove.
  std::vector<std::string> take_all();

 private:
  struct End {
    std::uint64_t generation = 0;  // of the service it was queued to; 0: none
    std::uint64_t mark = 0;
  };
  std::unordered_map<std::string, End> ends_;
  std::uint64_t next_mark_ = 0;
};

}  // namespace orvel::daemon::recovery
