// The pages name native commands as text in the front end's command module; a name the dispatch
// table does not hold only shows up as "Command ... not found" when a user presses the button.
// These tests read that module and check every name against the table.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "kelvo_desktop/commands/dispatch.hpp"

namespace {

namespace dispatch = kelvo_desktop::dispatch;

std::string read_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first argument of every `command(...)` and `invoke(...)` call that is a string literal, in
// either quote style and also when the formatter moved it to the next line.
std::vector<std::string> invoked_names(const std::string& source) {
    static const std::regex kCall(R"(\b(?:command|invoke)\(\s*(['"])([^'"\n]*)\1)");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), kCall); it != std::sregex_iterator();
         ++it) {
        names.push_back((*it)[2].str());
    }
    return names;
}

// Names the dispatch table does not hold. The runtime answers its own services
// ("plugin:<service>|<op>") before the dispatch, so they are not table names.
std::vector<std::string> names_missing_from_table(const std::vector<std::string>& names) {
    std::vector<std::string> missing;
    for (const std::string& name : names) {
        if (name.starts_with("plugin:")) continue;
        if (dispatch::find_command(name) == nullptr) missing.push_back(name);
    }
    return missing;
}

TEST(CommandNames, EveryNameThePagesInvokeIsInTheDispatchTable) {
    const std::string source = read_text(KELVO_UI_COMMANDS_JS);
    ASSERT_FALSE(source.empty()) << "cannot read " << KELVO_UI_COMMANDS_JS;
    const std::vector<std::string> names = invoked_names(source);

    // The module wraps far more commands than this; fewer means the reader above no longer sees
    // how the module names them, and the check below would pass on nothing.
    std::size_t table_names = 0;
    for (const std::string& name : names) table_names += name.starts_with("plugin:") ? 0u : 1u;
    EXPECT_GE(table_names, 60u);

    EXPECT_EQ(names_missing_from_table(names), std::vector<std::string>{});
}

TEST(CommandNames, TheCheckFindsAMisspeltName) {
    const std::string source = R"js(
  saveVault: command('save_vault_cmd', ['vault']),
  lockVault: command("lock_valut_cmd"),
  registerUser: command(
    'register_usr_cmd',
    ['email'],
  ),
  prepare: async (args) => invoke('prepare_shared_entry_cmd', args),
export const appVersion = () => invoke('plugin:app|version', {});
)js";
    const std::vector<std::string> names = invoked_names(source);
    EXPECT_EQ(names, (std::vector<std::string>{"save_vault_cmd", "lock_valut_cmd", "register_usr_cmd",
                                               "prepare_shared_entry_cmd", "plugin:app|version"}));
    EXPECT_EQ(names_missing_from_table(names),
              (std::vector<std::string>{"lock_valut_cmd", "register_usr_cmd"}));
}

}  // namespace
