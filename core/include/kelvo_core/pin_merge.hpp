#pragma once
// Rebuilding recipient key pins from their trust decisions.
//
// Pins are not merged record by record: every pin list (one vault's, or the
// local and remote lists of a sync) is reduced to the set of trust decisions
// it carries, and the pins are rebuilt from that set. The result depends only
// on that set, so every device derives byte-identical pins from the same
// history, and a disagreement between devices shows up as a conflicted
// recipient instead of being settled silently.

#include <vector>

#include "kelvo_core/models.hpp"

namespace kelvo_core::models {

// The canonical pin list of the decisions in `first` and `second`: per
// recipient (ascending user id) one pin per distinct key (ascending bytewise),
// at most one of them active, all carrying the recipient's whole normalized
// history. A pin without decisions contributes one derived "legacy:" decision.
// Merging with an empty list canonicalizes; canonical input comes back
// unchanged. Cannot fail.
std::vector<RecipientKeyPin> merge_recipient_key_pins(std::vector<RecipientKeyPin> first,
                                                      std::vector<RecipientKeyPin> second);

}  // namespace kelvo_core::models
