/*
 * Passes sharing requests from JSON to the sharing module, for two routes: sending an entry to a
 * known user, and publishing it as a link. The user route is split into commands whose outputs
 * feed later inputs: a recipient's key is looked up and confirmed, prepare_shared_entry_cmd
 * returns four texts, and share_with_user_cmd takes those texts back by name. Links likewise have
 * a prepare step and a create step, but creation takes the entry id and field choices again, not
 * the prepared texts. No progress between the steps is stored here, so the caller carries values
 * from one command to the next.
 */
#include "kelvo_desktop/commands/sharing_cmds.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "kelvo_core/json.hpp"
#include "kelvo_core/models.hpp"
#include "kelvo_desktop/commands/args.hpp"
#include "kelvo_desktop/sharing/sharing.hpp"

namespace kelvo_desktop {

namespace {

namespace json = kelvo_core::json;
namespace models = kelvo_core::models;
using dispatch::answer;
using dispatch::read_args;

struct EmailServerArgs {
    std::string email;
    std::string server_url;
};
const json::RecordSpec& json_spec(const EmailServerArgs*) {
    using A = EmailServerArgs;
    static const json::RecordSpec spec = json::record<A>(
        "EmailServerArgs", {json::required<&A::email>("email"), json::required<&A::server_url>("serverUrl")});
    return spec;
}

// The expected_ members hold the identity the caller believes it is confirming: user id, public
// key and fingerprint. All three travel with the email, so the sharing module has something to
// compare against instead of accepting whatever key belongs to the address.
struct ConfirmRecipientArgs {
    std::string email;
    // Signed 64-bit, the same width as recipient_user_id below, so an id can pass between the two
    // commands without narrowing.
    std::int64_t expected_user_id = 0;
    std::string expected_public_key;
    std::string expected_fingerprint;
    std::string server_url;
};
const json::RecordSpec& json_spec(const ConfirmRecipientArgs*) {
    using A = ConfirmRecipientArgs;
    static const json::RecordSpec spec = json::record<A>(
        "ConfirmRecipientArgs",
        {json::required<&A::email>("email"), json::required<&A::expected_user_id>("expectedUserId"),
         json::required<&A::expected_public_key>("expectedPublicKey"),
         json::required<&A::expected_fingerprint>("expectedFingerprint"),
         json::required<&A::server_url>("serverUrl")});
    return spec;
}

// Names the recipient by email, user id and public key together, and has no server address: the
// caller must already hold the key, for example from the lookup command.
struct PrepareSharedEntryArgs {
    std::string entry_id;
    std::string recipient_email;
    std::int64_t recipient_user_id = 0;
    std::string recipient_pub_key;
    // The only visibility choice on the user route; links have four separate flags.
    bool show_password = false;
};
const json::RecordSpec& json_spec(const PrepareSharedEntryArgs*) {
    using A = PrepareSharedEntryArgs;
    static const json::RecordSpec spec =
        json::record<A>("PrepareSharedEntryArgs", {json::required<&A::entry_id>("entryId"),
                                                   json::required<&A::recipient_email>("recipientEmail"),
                                                   json::required<&A::recipient_user_id>("recipientUserId"),
                                                   json::required<&A::recipient_pub_key>("recipientPubKey"),
                                                   json::required<&A::show_password>("showPassword")});
    return spec;
}

// The four texts from encrypted_payload to ephemeral_pub match, in order, the array answered by
// prepare_shared_entry_cmd. They belong to one preparation, so a caller should send them back as a
// set and not mix two runs.
struct ShareWithUserArgs {
    std::string recipient_email;
    std::string encrypted_payload;
    std::string wrapped_key;
    std::string wrapped_key_nonce;
    std::string ephemeral_pub;
    // A nested record, not a plain value; its own layout comes from the models code and is not
    // listed in the spec below.
    models::SharePermissions permissions;
    std::string item_type;
    std::string server_url;
};
const json::RecordSpec& json_spec(const ShareWithUserArgs*) {
    using A = ShareWithUserArgs;
    static const json::RecordSpec spec = json::record<A>(
        "ShareWithUserArgs",
        {json::required<&A::recipient_email>("recipientEmail"),
         json::required<&A::encrypted_payload>("encryptedPayload"),
         json::required<&A::wrapped_key>("wrappedKey"),
         json::required<&A::wrapped_key_nonce>("wrappedKeyNonce"),
         json::required<&A::ephemeral_pub>("ephemeralPub"), json::required<&A::permissions>("permissions"),
         json::required<&A::item_type>("itemType"), json::required<&A::server_url>("serverUrl")});
    return spec;
}

struct ServerArgs {
    std::string server_url;
};
const json::RecordSpec& json_spec(const ServerArgs*) {
    static const json::RecordSpec spec =
        json::record<ServerArgs>("ServerArgs", {json::required<&ServerArgs::server_url>("serverUrl")});
    return spec;
}

struct ItemServerArgs {
    std::string item_id;
    std::string server_url;
};
const json::RecordSpec& json_spec(const ItemServerArgs*) {
    using A = ItemServerArgs;
    static const json::RecordSpec spec =
        json::record<A>("ItemServerArgs",
                        {json::required<&A::item_id>("itemId"), json::required<&A::server_url>("serverUrl")});
    return spec;
}

struct LinkServerArgs {
    std::string link_id;
    std::string server_url;
};
const json::RecordSpec& json_spec(const LinkServerArgs*) {
    using A = LinkServerArgs;
    static const json::RecordSpec spec =
        json::record<A>("LinkServerArgs",
                        {json::required<&A::link_id>("linkId"), json::required<&A::server_url>("serverUrl")});
    return spec;
}

// Takes the whole inbox item as one nested object, so the caller returns an item as it received it
// and need not pick out fields.
struct AcceptSharedEntryArgs {
    models::InboxItem inbox_item;
};
const json::RecordSpec& json_spec(const AcceptSharedEntryArgs*) {
    static const json::RecordSpec spec = json::record<AcceptSharedEntryArgs>(
        "AcceptSharedEntryArgs", {json::required<&AcceptSharedEntryArgs::inbox_item>("inboxItem")});
    return spec;
}

// The flags start as false, so a field is hidden unless the request turns it on. They are declared
// required, so the request states each choice.
struct PrepareShareLinkArgs {
    std::string entry_id;
    bool show_username = false;
    bool show_password = false;
    bool show_url = false;
    bool show_notes = false;

    // Packs the flags by position, so the order must follow the fields of
    // ShareLinkFieldVisibility: username, password, url, notes. With only showUsername and showUrl
    // set, the result is {true, false, true, false}. All four are bool, so a wrong order would
    // compile and reveal the wrong field.
    models::ShareLinkFieldVisibility visibility() const {
        return {show_username, show_password, show_url, show_notes};
    }
};
const json::RecordSpec& json_spec(const PrepareShareLinkArgs*) {
    using A = PrepareShareLinkArgs;
    static const json::RecordSpec spec = json::record<A>(
        "PrepareShareLinkArgs",
        {json::required<&A::entry_id>("entryId"), json::required<&A::show_username>("showUsername"),
         json::required<&A::show_password>("showPassword"), json::required<&A::show_url>("showUrl"),
         json::required<&A::show_notes>("showNotes")});
    return spec;
}

// Repeats the entry id and flags of PrepareShareLinkArgs and adds the limits and the server. The
// two structs are separate, so a new visibility flag has to be added to both, to both specs and to
// both visibility() methods.
struct CreateShareLinkArgs {
    std::string entry_id;
    bool show_username = false;
    bool show_password = false;
    bool show_url = false;
    bool show_notes = false;
    // Unsigned, so the member cannot hold a negative count. Zero is representable and is passed on
    // unchanged; no range is enforced in this layer.
    std::uint32_t expires_in_days = 0;
    std::uint32_t max_claims = 0;
    std::string server_url;

    // Must keep the same order as the method in PrepareShareLinkArgs, or the prepare and create
    // steps would show different fields for the same request.
    models::ShareLinkFieldVisibility visibility() const {
        return {show_username, show_password, show_url, show_notes};
    }
};
const json::RecordSpec& json_spec(const CreateShareLinkArgs*) {
    using A = CreateShareLinkArgs;
    static const json::RecordSpec spec = json::record<A>(
        "CreateShareLinkArgs",
        {json::required<&A::entry_id>("entryId"), json::required<&A::show_username>("showUsername"),
         json::required<&A::show_password>("showPassword"), json::required<&A::show_url>("showUrl"),
         json::required<&A::show_notes>("showNotes"), json::required<&A::expires_in_days>("expiresInDays"),
         json::required<&A::max_claims>("maxClaims"), json::required<&A::server_url>("serverUrl")});
    return spec;
}

// A group of texts answers as an array of strings.
CommandResult texts(std::expected<std::pair<std::string, std::string>, std::string> done) {
    // Failure is checked first because reading first or second of a result that holds an error is
    // undefined behaviour.
    if (!done) return std::unexpected(std::move(done.error()));
    // Callers read the pair by position: index 0 is first and index 1 is second. Explicitly
    // calling array keeps the shape an array whatever the strings contain.
    return nlohmann::json::array({std::move(done->first), std::move(done->second)});
}

}  // namespace

// Needs no arguments and no server address from the caller; the context is the sole input.
CommandResult ensure_share_keypair_cmd(const CommandContext& ctx, const nlohmann::json&) {
    return answer(sharing::ensure_share_keypair(ctx));
}

CommandResult register_share_key_cmd(const CommandContext& ctx, const nlohmann::json&) {
    return answer(sharing::register_share_key(ctx));
}

CommandResult get_user_share_key_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<EmailServerArgs>(args, "get_user_share_key_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return answer(sharing::get_user_share_key(ctx, a->email, a->server_url));
}

CommandResult confirm_recipient_share_key_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<ConfirmRecipientArgs>(args, "confirm_recipient_share_key_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // Two neighbouring arguments, the public key and the fingerprint, are both strings, so their
    // order here matters and the compiler cannot check it.
    return answer(sharing::confirm_recipient_share_key(
        ctx, a->email, a->expected_user_id, a->expected_public_key, a->expected_fingerprint, a->server_url));
}

CommandResult prepare_shared_entry_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<PrepareSharedEntryArgs>(args, "prepare_shared_entry_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    auto prepared = sharing::prepare_shared_entry(ctx, a->entry_id, a->recipient_email, a->recipient_user_id,
                                                  a->recipient_pub_key, a->show_password);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    // The result has no keys, so the order is the contract: payload, wrapped key, nonce, ephemeral
    // public key. Changing it would make callers send, say, the nonce as the wrapped key in the
    // next step.
    return nlohmann::json::array({std::move(prepared->encrypted_payload), std::move(prepared->wrapped_key),
                                  std::move(prepared->wrapped_key_nonce),
                                  std::move(prepared->ephemeral_pub)});
}

CommandResult share_with_user_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<ShareWithUserArgs>(args, "share_with_user_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // Positional initialisation again, here following ShareSend's members. The strings are moved
    // because the payload may be large; server_url is left out of the move because it is still
    // needed for the call below.
    const sharing::ShareSend send{std::move(a->recipient_email), std::move(a->encrypted_payload),
                                  std::move(a->wrapped_key),     std::move(a->wrapped_key_nonce),
                                  std::move(a->ephemeral_pub),   a->permissions,
                                  std::move(a->item_type)};
    return answer(sharing::share_with_user(ctx, send, a->server_url));
}

CommandResult get_share_inbox_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<ServerArgs>(args, "get_share_inbox_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return answer(sharing::get_share_inbox(ctx, a->server_url));
}

CommandResult claim_share_item_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<ItemServerArgs>(args, "claim_share_item_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return answer(sharing::claim_share_item(ctx, a->item_id, a->server_url));
}

CommandResult accept_shared_entry_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<AcceptSharedEntryArgs>(args, "accept_shared_entry_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // The item is lent from a and stays alive for the call. No server address is passed.
    return answer(sharing::accept_shared_entry(ctx, a->inbox_item));
}

CommandResult prepare_share_link_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<PrepareShareLinkArgs>(args, "prepare_share_link_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // Takes no limits and no server, since these enter only at creation.
    return texts(sharing::prepare_share_link(ctx, a->entry_id, a->visibility()));
}

CommandResult create_share_link_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<CreateShareLinkArgs>(args, "create_share_link_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // The day count and the claim limit are neighbours of the same type, so swapping them would
    // compile: 7 days with 1 claim would become 1 day with 7 claims.
    return texts(sharing::create_share_link(ctx, a->entry_id, a->visibility(), a->expires_in_days,
                                            a->max_claims, a->server_url));
}

CommandResult list_share_links_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<ServerArgs>(args, "list_share_links_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return answer(sharing::list_share_links(ctx, a->server_url));
}

CommandResult revoke_share_link_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<LinkServerArgs>(args, "revoke_share_link_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // Revoking goes by the link's own id, not by the entry id used to create it.
    return answer(sharing::revoke_share_link(ctx, a->link_id, a->server_url));
}

}  // namespace kelvo_desktop
