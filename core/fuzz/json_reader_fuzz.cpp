// Fuzz target for the JSON reader: arbitrary bytes through the generic parser and the record readers.
//
// Beyond "no crash, no sanitizer report" it checks that what was accepted can be written and read back:
// - a parsed value, written compactly and parsed again, writes the same bytes;
// - a record read from text or from the parsed value, written and read again, writes the same bytes,
//   in both the compact text and the JSON value form.
// Any broken property aborts, which libFuzzer reports as a crash with the input saved.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelvo_core/json.hpp"
#include "kelvo_core/models.hpp"
#include "kelvo_core/vault.hpp"

namespace {

namespace json = kelvo_core::json;
namespace models = kelvo_core::models;

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "json_reader_fuzz: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// A record that was read must survive its own writers unchanged.
template <class T>
void check_record_round_trip(const T& record, std::string_view type) {
    const std::string text = json::to_text(record);
    auto from_text = json::from_text<T>(text);
    if (!from_text) fail(std::string(type) + ": own compact text not readable: " + from_text.error(), text);
    if (json::to_text(*from_text) != text)
        fail(std::string(type) + ": compact text changed on rereading", text);

    const json::Value value = json::to_value(record);
    auto from_value = json::from_value<T>(value);
    if (!from_value) fail(std::string(type) + ": own value form not readable: " + from_value.error(), text);
    if (json::to_text(*from_value) != text) fail(std::string(type) + ": value form lost data", text);
}

template <class T>
void check_record(std::string_view input, const json::Value* parsed, std::string_view type) {
    if (auto r = json::from_text<T>(input)) check_record_round_trip(*r, type);
    if (parsed != nullptr) {
        if (auto r = json::from_value<T>(*parsed)) check_record_round_trip(*r, type);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    auto parsed = json::parse(input);
    if (parsed) {
        const std::string first = json::dump(*parsed);
        auto again = json::parse(first);
        if (!again) fail("compact output not readable: " + again.error(), first);
        const std::string second = json::dump(*again);
        if (second != first) fail("compact output changed on rereading", first + "\n" + second);
    }
    const json::Value* value = parsed ? &*parsed : nullptr;

    check_record<models::CausalStamp>(input, value, "CausalStamp");
    check_record<models::StoredPasskey>(input, value, "StoredPasskey");
    check_record<models::AttachmentRef>(input, value, "AttachmentRef");
    check_record<models::Environment>(input, value, "Environment");
    check_record<models::SecurityFinding>(input, value, "SecurityFinding");
    check_record<models::RecipientKeyPin>(input, value, "RecipientKeyPin");
    check_record<models::UserKeyPair>(input, value, "UserKeyPair");
    check_record<models::InboxItem>(input, value, "InboxItem");
    check_record<models::IdentityFields>(input, value, "IdentityFields");
    check_record<models::VaultEntry>(input, value, "VaultEntry");
    check_record<models::Vault>(input, value, "Vault");
    check_record<models::EncryptedVaultContainer>(input, value, "EncryptedVaultContainer");
    return 0;
}
