#include "runtime/call_changes.hpp"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "kelvo_core/json.hpp"

namespace kelvo_desktop::runtime {

namespace {

using kelvo_core::json::Kind;
using kelvo_core::json::Number;
using kelvo_core::json::TextSource;

// One member of the held answer: whether it is a list, and then each element's text.
struct HeldMember {
    bool list = false;
    std::vector<std::string_view> elements;
};

// The text of the value that starts next in `src`, which is then past it.
std::optional<std::string_view> value_text(TextSource& src, std::string_view text) {
    if (!src.peek()) return std::nullopt;  // steps over the white space before the value
    const std::size_t begin = src.offset();
    if (!src.skip()) return std::nullopt;
    return text.substr(begin, src.offset() - begin);
}

// Calls `member(name)` with the reader at each member's value of the object that starts next;
// false as soon as one answers false or the object is not well-formed.
template <class F>
bool each_member(TextSource& src, F&& member) {
    if (!src.begin_object("")) return false;
    for (;;) {
        auto key = src.next_key();
        if (!key) return false;
        if (!*key) break;
        const std::string name(**key);
        if (!src.enter_value() || !member(name)) return false;
    }
    return src.end_object().has_value();
}

// The same for the elements of the array that starts next.
template <class F>
bool each_element(TextSource& src, F&& element) {
    if (!src.begin_array("")) return false;
    for (;;) {
        auto more = src.next_element();
        if (!more) return false;
        if (!*more) break;
        if (!element()) return false;
    }
    return src.end_array().has_value();
}

std::optional<std::vector<std::string_view>> list_elements(TextSource& src, std::string_view text) {
    // Lists of records, the large ones, are split without reading every value.
    if (auto split = src.object_array_ahead(0)) {
        src.skip_to(split->end);
        return std::move(split->elements);
    }
    std::vector<std::string_view> out;
    const bool read = each_element(src, [&] {
        auto element = value_text(src, text);
        if (element) out.push_back(*element);
        return element.has_value();
    });
    if (!read) return std::nullopt;
    return out;
}

std::optional<std::map<std::string, HeldMember, std::less<>>> index_held(std::string_view held) {
    TextSource src(held);
    std::map<std::string, HeldMember, std::less<>> members;
    const bool read = each_member(src, [&](const std::string& name) {
        auto kind = src.peek();
        if (!kind) return false;
        HeldMember member;
        if (*kind == Kind::Array) {
            auto elements = list_elements(src, held);
            if (!elements) return false;
            member.list = true;
            member.elements = std::move(*elements);
        } else if (!src.skip()) {
            return false;
        }
        members.insert_or_assign(name, std::move(member));
        return true;
    });
    if (!read || !src.finish()) return std::nullopt;
    return members;
}

void append(CallBytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

void append_key(CallBytes& out, std::string_view key) {
    append(out, nlohmann::json(key).dump());
    out.push_back(':');
}

std::optional<std::uint64_t> index_number(TextSource& src) {
    auto n = src.number("");
    if (!n || n->type != Number::Type::Unsigned) return std::nullopt;
    return n->u;
}

// `{"keep": n, "set": [[i, record], ...]}` over the held list, written as the whole list.
bool append_list(CallBytes& out, TextSource& src, std::string_view changes, const HeldMember& held) {
    std::optional<std::uint64_t> keep;
    std::vector<std::pair<std::uint64_t, std::string_view>> set;
    bool has_set = false;
    const auto set_entry = [&] {
        if (!src.begin_array("") || src.next_element() != true) return false;
        auto at = index_number(src);
        if (!at || src.next_element() != true) return false;
        auto record = value_text(src, changes);
        if (!record || src.next_element() != false || !src.end_array()) return false;
        if (!set.empty() && *at <= set.back().first) return false;
        set.emplace_back(*at, *record);
        return true;
    };
    const bool read = each_member(src, [&](const std::string& name) {
        if (name == "keep" && !keep) {
            keep = index_number(src);
            return keep.has_value();
        }
        if (name == "set" && !has_set) {
            has_set = true;
            return each_element(src, set_entry);
        }
        return false;
    });
    if (!read || !keep || !has_set) return false;
    if (!set.empty() && set.back().first >= *keep) return false;
    out.push_back('[');
    auto next = set.begin();
    for (std::uint64_t i = 0; i < *keep; ++i) {
        if (i > 0) out.push_back(',');
        if (next != set.end() && next->first == i) {
            append(out, next->second);
            ++next;
        } else if (i < held.elements.size()) {
            append(out, held.elements[i]);
        } else {
            return false;  // a place neither the changes nor the held list fill
        }
    }
    out.push_back(']');
    return true;
}

// `{"value": v}`, written as `v`, or a list's changes over the held list of that key.
bool append_member(CallBytes& out, std::string_view member, const HeldMember* held) {
    TextSource src(member);
    if (!src.begin_object("")) return false;
    auto first = src.next_key();
    if (!first || !*first) return false;
    if (**first != "value") {
        if (held == nullptr || !held->list) return false;
        TextSource list(member);
        return append_list(out, list, member, *held) && list.finish();
    }
    if (!src.enter_value()) return false;
    auto value = value_text(src, member);
    if (!value) return false;
    auto more = src.next_key();
    if (!more || *more || !src.end_object() || !src.finish()) return false;
    append(out, *value);
    return true;
}

// The members of `keys` written as one object.
bool append_object(CallBytes& out, std::string_view keys,
                   const std::map<std::string, HeldMember, std::less<>>& held) {
    TextSource src(keys);
    out.push_back('{');
    bool first = true;
    const bool read = each_member(src, [&](const std::string& name) {
        auto member = value_text(src, keys);
        if (!member) return false;
        if (!first) out.push_back(',');
        first = false;
        append_key(out, name);
        auto it = held.find(name);
        return append_member(out, *member, it == held.end() ? nullptr : &it->second);
    });
    if (!read || !src.finish()) return false;
    out.push_back('}');
    return true;
}

}  // namespace

std::optional<CallBytes> rebuild_argument(std::string_view held, std::string_view args,
                                          std::string_view changes) {
    // The member to fill and where its keys are in `changes`.
    TextSource src(changes);
    std::optional<std::string> into;
    std::optional<std::string_view> keys;
    const bool read = each_member(src, [&](const std::string& name) {
        if (name == "into" && !into) {
            auto text = src.string("");
            if (text) into.emplace(*text);
            return text.has_value();
        }
        if (name == "keys" && !keys) {
            keys = value_text(src, changes);
            return keys.has_value();
        }
        return false;
    });
    if (!read || !src.finish() || !into || !keys) return std::nullopt;

    // The argument object must not name the member already; its other members follow the rebuilt one.
    TextSource arg(args);
    bool empty = true;
    const bool read_args = each_member(arg, [&](const std::string& name) {
        empty = false;
        return name != *into && arg.skip().has_value();
    });
    if (!read_args || !arg.finish()) return std::nullopt;
    const std::size_t after_brace = args.find('{') + 1;

    auto members = index_held(held);
    if (!members) return std::nullopt;
    CallBytes out;
    out.reserve(held.size() + changes.size() + args.size() + into->size() + 8);
    out.push_back('{');
    append_key(out, *into);
    if (!append_object(out, *keys, *members)) return std::nullopt;
    if (empty) {
        out.push_back('}');
    } else {
        out.push_back(',');
        append(out, args.substr(after_brace));
    }
    return out;
}

}  // namespace kelvo_desktop::runtime
