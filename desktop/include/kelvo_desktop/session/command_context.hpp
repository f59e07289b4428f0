#pragma once
// What the runtime hands every command: the shared session, the event sink of
// all windows and the device's secret storage.

#include <memory>

#include "kelvo_desktop/secrets/secrets.hpp"
#include "kelvo_desktop/session/events.hpp"
#include "kelvo_desktop/session/state.hpp"

namespace kelvo_desktop {

struct CommandContext {
    vault_session::state::SharedSession session;
    std::shared_ptr<EventSink> events;
    std::shared_ptr<secrets::DeviceSecrets> secrets;
};

}  // namespace kelvo_desktop
