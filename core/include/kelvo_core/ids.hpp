#pragma once
// Identifiers made on the device: random version-4 UUIDs, lower-case, hyphenated.

#include <functional>
#include <string>

namespace kelvo_core::ids {

std::string new_uuid_v4();

#ifdef KELVO_TEST_BUILD
// Test builds only: deterministic identifiers; `nullptr` restores the random source.
void set_uuid_source_for_testing(std::function<std::string()> source);
#endif

}  // namespace kelvo_core::ids
