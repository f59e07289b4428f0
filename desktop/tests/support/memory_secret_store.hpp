#pragma once
// An in-memory SecretStore for tests: entries in a map, with failures injectable per operation
// (open, read, write, delete) and counters of the calls made. Thread-safe; create it with
// std::make_shared (its entries keep the store alive).

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_desktop/secrets/secrets.hpp"

namespace kelvo_desktop::secrets::testing {

class MemorySecretStore final : public SecretStore, public std::enable_shared_from_this<MemorySecretStore> {
   public:
    enum class Op { open, read, write, remove };

    struct Counts {
        std::size_t open = 0;
        std::size_t read = 0;
        std::size_t write = 0;
        std::size_t remove = 0;
    };

    // Makes every later call of `op` fail with `message` (for example "dbus error: ...").
    void fail(Op op, std::string message) {
        std::lock_guard lock(mutex_);
        failures_[op] = std::move(message);
    }
    // Makes every operation fail with `message`: a store that cannot be reached at all.
    void fail_all(const std::string& message) {
        for (Op op : {Op::open, Op::read, Op::write, Op::remove}) fail(op, message);
    }
    void clear_failures() {
        std::lock_guard lock(mutex_);
        failures_.clear();
    }

    void set(std::string_view service, std::string_view entry_name, std::string_view value) {
        std::lock_guard lock(mutex_);
        entries_[{std::string(service), std::string(entry_name)}] = std::string(value);
    }
    std::optional<std::string> get(std::string_view service, std::string_view entry_name) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find({std::string(service), std::string(entry_name)});
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    // Shorthand for entries of our own service.
    std::optional<std::string> get(std::string_view entry_name) const { return get(kService, entry_name); }
    void set(std::string_view entry_name, std::string_view value) { set(kService, entry_name, value); }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    Counts counts() const {
        std::lock_guard lock(mutex_);
        return counts_;
    }

    std::expected<std::unique_ptr<SecretEntry>, std::string> open(std::string_view service,
                                                                  std::string_view entry_name) override {
        std::lock_guard lock(mutex_);
        ++counts_.open;
        if (auto f = failures_.find(Op::open); f != failures_.end()) return std::unexpected(f->second);
        return std::make_unique<Entry>(shared_from_this(), std::string(service), std::string(entry_name));
    }

   private:
    using Key = std::pair<std::string, std::string>;

    class Entry final : public SecretEntry {
       public:
        Entry(std::shared_ptr<MemorySecretStore> store, std::string service, std::string name)
            : store_(std::move(store)), key_{std::move(service), std::move(name)} {}

        std::expected<std::optional<SecretString>, std::string> read() override {
            std::lock_guard lock(store_->mutex_);
            ++store_->counts_.read;
            if (auto f = store_->failures_.find(Op::read); f != store_->failures_.end()) {
                return std::unexpected(f->second);
            }
            auto it = store_->entries_.find(key_);
            if (it == store_->entries_.end()) return std::optional<SecretString>();
            return std::optional<SecretString>(SecretString(it->second));
        }
        std::expected<void, std::string> write(std::string_view value) override {
            std::lock_guard lock(store_->mutex_);
            ++store_->counts_.write;
            if (auto f = store_->failures_.find(Op::write); f != store_->failures_.end()) {
                return std::unexpected(f->second);
            }
            store_->entries_[key_] = std::string(value);
            return {};
        }
        std::expected<DeleteOutcome, std::string> remove() override {
            std::lock_guard lock(store_->mutex_);
            ++store_->counts_.remove;
            if (auto f = store_->failures_.find(Op::remove); f != store_->failures_.end()) {
                return std::unexpected(f->second);
            }
            return store_->entries_.erase(key_) > 0 ? DeleteOutcome::deleted : DeleteOutcome::missing;
        }

       private:
        std::shared_ptr<MemorySecretStore> store_;
        Key key_;
    };

    mutable std::mutex mutex_;
    std::map<Key, std::string> entries_;
    std::map<Op, std::string> failures_;
    Counts counts_;
};

}  // namespace kelvo_desktop::secrets::testing
