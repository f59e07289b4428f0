#include "kelvo_core/pin_merge.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "kelvo_core/text.hpp"

namespace kelvo_core::models {
namespace {

using Decision = RecipientTrustDecision;

void normalize(Decision& d) {
    // The e-mail form of key derivation and the SRP identity.
    d.email = text::normalize_email(d.email);
    auto& seen = d.observed_decisions;
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
        // Only a broken crypto library gets here. Any stand-in id would fork the
        // trust history between devices, so there is nothing sound to return.
        std::abort();
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int k = 0; k < len; ++k) {
        out.push_back(kHex[md[k] >> 4]);
        out.push_back(kHex[md[k] & 0xF]);
    }
    return out;
}

// A pin written before trust decisions existed stands for one decision. Its id
// is derived from its content so that every device gives it the same id.
Decision legacy_decision(const RecipientKeyPin& pin) {
    Decision d;
    d.user_id = pin.user_id;
    d.email = text::normalize_email(pin.email);
    d.public_key = pin.public_key;
    d.fingerprint = pin.fingerprint;
    d.trust_revision = pin.trust_revision;
    d.blocked = pin.conflicted || !pin.active;

    std::string bytes = "[";
    bytes += std::to_string(pin.user_id);
    bytes.push_back(',');
    json::append_text(bytes, d);  // decision_id still empty here
    bytes.push_back(']');
    d.decision_id = "legacy:" + sha256_hex(bytes);
    return d;
}

auto raw_fields(const Decision& d) {
    return std::tie(d.decision_id, d.user_id, d.observed_decisions, d.email, d.public_key, d.fingerprint,
                    d.trust_revision, d.blocked);
}

// Per recipient (ascending signed id): its decisions keyed by their compact
// JSON, which both removes identical decisions and fixes the group's order.
using Groups = std::map<std::int64_t, std::map<std::string, Decision>>;

void file(Groups& groups, std::int64_t recipient, Decision d) {
    normalize(d);
    auto& group = groups[recipient];
    std::string text = json::to_text(d);
    auto it = group.find(text);
    if (it == group.end()) {
        group.emplace(std::move(text), std::move(d));
        return;
    }
    // Two decisions share a text only when they are equal, or differ in bytes
    // that are not valid UTF-8 and are written alike; keep the smaller so that
    // the input order cannot matter.
    if (raw_fields(d) < raw_fields(it->second)) it->second = std::move(d);
}

bool is_consistent(std::int64_t recipient, const std::vector<Decision>& ds,
                   const std::vector<const Decision*>& heads,
                   const std::map<std::string_view, std::uint64_t>& max_rev_by_id) {
    if (max_rev_by_id.size() != ds.size()) return false;  // a repeated decision id
    for (const auto& d : ds) {
        if (d.user_id != recipient || d.decision_id.empty()) return false;
        for (const auto& seen : d.observed_decisions) {
            if (seen == d.decision_id) return false;
            auto it = max_rev_by_id.find(seen);
            if (it == max_rev_by_id.end()) return false;
            // A decision must come strictly after everything it supersedes.
            if (it->second >= d.trust_revision) return false;
        }
    }
    if (heads.empty()) return false;
    const Decision& first = *heads.front();
    for (const Decision* h : heads) {
        if (h->blocked || h->public_key != first.public_key || h->email != first.email ||
            h->fingerprint != first.fingerprint) {
            return false;
        }
    }
    return true;
}

void emit_recipient(std::int64_t recipient, const std::vector<Decision>& ds,
                    std::vector<RecipientKeyPin>& out) {
    std::map<std::string_view, std::uint64_t> max_rev_by_id;
    std::set<std::string_view> observed;
    std::uint64_t trust_revision = 0;
    for (const auto& d : ds) {
        auto [it, inserted] = max_rev_by_id.try_emplace(d.decision_id, d.trust_revision);
        if (!inserted) it->second = std::max(it->second, d.trust_revision);
        observed.insert(d.observed_decisions.begin(), d.observed_decisions.end());
        trust_revision = std::max(trust_revision, d.trust_revision);
    }
    std::vector<const Decision*> heads;
    for (const auto& d : ds) {
        if (!observed.contains(d.decision_id)) heads.push_back(&d);
    }
    const bool consistent = is_consistent(recipient, ds, heads, max_rev_by_id);
    const Decision* chosen = consistent ? heads.front() : nullptr;

    // One representative per key: the chosen head for the active key; for any
    // other key its latest decision (revision, then larger id, then the later
    // one in the group's order).
    std::map<std::string_view, const Decision*> by_key;
    for (const auto& d : ds) {
        auto [it, inserted] = by_key.try_emplace(d.public_key, &d);
        if (inserted) continue;
        const Decision& best = *it->second;
        if (std::tie(d.trust_revision, d.decision_id) >= std::tie(best.trust_revision, best.decision_id)) {
            it->second = &d;
        }
    }
    if (chosen) by_key[chosen->public_key] = chosen;

    for (const auto& [key, rep] : by_key) {
        RecipientKeyPin pin;
        pin.user_id = recipient;
        pin.email = rep->email;
        pin.public_key = std::string(key);
        pin.fingerprint = rep->fingerprint;
        pin.active = chosen != nullptr && chosen->public_key == key;
        pin.trust_revision = trust_revision;
        pin.conflicted = !consistent;
        pin.trust_decisions = ds;
        out.push_back(std::move(pin));
    }
}

}  // namespace

std::vector<RecipientKeyPin> merge_recipient_key_pins(std::vector<RecipientKeyPin> first,
                                                      std::vector<RecipientKeyPin> second) {
    Groups groups;
    for (auto* list : {&first, &second}) {
        for (auto& pin : *list) {
            if (pin.trust_decisions.empty()) {
                file(groups, pin.user_id, legacy_decision(pin));
                continue;
            }
            // Filed under the pin's recipient, whatever the decision itself says;
            // a mismatch then marks that recipient as conflicted.
            for (auto& d : pin.trust_decisions) file(groups, pin.user_id, std::move(d));
        }
    }

    std::vector<RecipientKeyPin> out;
    for (auto& [recipient, group] : groups) {
        std::vector<Decision> ds;
        ds.reserve(group.size());
        for (auto& entry : group) ds.push_back(std::move(entry.second));
        emit_recipient(recipient, ds, out);
    }
    return out;
}

}  // namespace kelvo_core::models
