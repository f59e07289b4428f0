#pragma once
// Identity of this device towards the cloud service.

#include <string>

namespace kelvo_core::device {

// A new random version-4 UUID, lower-case and hyphenated, on every call.
std::string generate_device_id();

}  // namespace kelvo_core::device
