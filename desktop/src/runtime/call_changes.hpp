#pragma once
// A call's large argument sent as its changes to the large answer the page already holds (a
// save of a vault that differs from the last one answered in one record): the page sends the
// records it changed, and the argument's whole text is rebuilt here from the answer's own text.

#include <optional>
#include <string_view>
#include <vector>

#include "kelvo_core/secret.hpp"

namespace kelvo_desktop::runtime {

// A page's call, or an argument rebuilt for it, in memory that is wiped when released
// (arguments may be passwords and vaults).
using CallBytes = std::vector<char, kelvo_core::secret::WipingAllocator<char>>;

// The argument object `args` with the member `changes.into` added, rebuilt from `held` (the
// text of a JSON object the page was answered with) and `changes`:
//   {"into": "<member>", "keys": {"<key>": {"value": <whole value>}
//                                 | {"keep": <length>, "set": [[<index>, <record>], ...]}, ...}}
// A list `keep` long takes the records listed in `set` (indexes rising) at their places and the
// held answer's own elsewhere. The rebuilt object has the keys listed, in their order. Nothing
// when the changes do not fit the held answer or are not well-formed, or `args` already has the
// member.
std::optional<CallBytes> rebuild_argument(std::string_view held, std::string_view args,
                                          std::string_view changes);

}  // namespace kelvo_desktop::runtime
