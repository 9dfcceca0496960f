#pragma once
// The desktop's Secret Service (GNOME Keyring, KWallet and others), reached
// through libsecret. Every call runs on one thread of its own, in the order
// the calls were made, and its caller waits at most a time limit: a bus that
// does not answer, or an unlock prompt nobody answers, never holds up the
// caller for longer. A call that runs out of time is cancelled.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

typedef struct _GCancellable GCancellable;

namespace nw::secrets {

enum class Outcome {
    Done,
    Missing,   // a lookup found no such secret
    Refused,   // no Secret Service, a declined prompt, an error
    Locked,    // a lookup found the secret in a keyring the user did not unlock
    TimedOut,  // no answer within the limit (ours or the bus's); the call was cancelled
};

using Limit = std::chrono::milliseconds;
// Opening a session asks nothing of the user.
inline constexpr Limit kProbeLimit{5000};
// A call may show an unlock prompt, which needs the person at the desk.
inline constexpr Limit kCallLimit{30000};

struct Lookup {
    Outcome outcome;
    std::string text;  // when Done
};

// Whether a Secret Service answers on the session bus.
bool service_answers(Limit limit = kProbeLimit);
// The secret kept for a setting ("ai.apiKey"), by the program's own schema.
// A locked keyring is asked to unlock (which may prompt) before Locked.
Lookup lookup_secret(std::string_view setting, Limit limit = kCallLimit);
// Keeps `text` for `setting` in the default collection under `label`.
Outcome store_secret(std::string_view setting, std::string_view label, std::string_view text,
                     Limit limit = kCallLimit);
// Removes what is kept for `setting`; Done also when nothing was there.
Outcome clear_secret(std::string_view setting, Limit limit = kCallLimit);

// Runs `work` on the Secret Service thread and waits at most `limit` for it;
// past the limit, `work`'s cancellable is cancelled and TimedOut returned.
// Calls after it wait until it has ended.
Outcome run_limited(std::function<Outcome(GCancellable*)> work, Limit limit);

}  // namespace nw::secrets
