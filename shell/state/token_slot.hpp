#pragma once
// A slot of AppState that holds the cancellation token of the one running
// long job of its kind (a service update, a pandoc installation).
#include <optional>

#include "shell/state/guarded.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::shell {

using TokenSlot = Guarded<std::optional<CancellationToken>>;

// Stores `token` when the slot is empty, in one hold of its lock; false when
// another job holds it.
inline bool claim_token_slot(TokenSlot& slot, const CancellationToken& token) {
  return slot.with([&](std::optional<CancellationToken>& held) {
    if (held) return false;
    held = token;
    return true;
  });
}

// Cancels the held token, if any; the job that holds it empties the slot.
inline void cancel_token_slot(TokenSlot& slot) {
  slot.with([](std::optional<CancellationToken>& held) {
    if (held) held->cancel();
  });
}

}  // namespace velmora::shell
