#include "kelvo_core/device.hpp"

#include "kelvo_core/ids.hpp"

namespace kelvo_core::device {

std::string generate_device_id() {
    return ids::new_uuid_v4();
}

}  // namespace kelvo_core::device
