#pragma once
// Identifiers made on the device: random version-4 UUIDs, lower-case, hyphenated.

#include <functional>
#include <string>

namespace kelvo_core::ids {

std::string new_uuid_v4();

// Tests may replace the source for deterministic identifiers; `nullptr` restores it.
void set_uuid_source_for_testing(std::function<std::string()> source);

}  // namespace kelvo_core::ids
