// The vault file under concurrent writers and readers, with real threads and
// real processes: the lock, the compare-and-swap and the atomic rename.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include "kelvo_core/storage.hpp"
#include "storage_test_util.hpp"

namespace fs = std::filesystem;
namespace st = kelvo_core::storage;
using storage_test::make_container;
using storage_test::TempDir;

namespace {

enum Outcome : int { kWon = 0, kChanged = 1, kOtherError = 2 };

Outcome outcome_of(const std::expected<void, std::string>& r) {
    if (r) return kWon;
    return r.error() == st::kErrChangedOnDisk ? kChanged : kOtherError;
}

// Which numbered container a loaded one is; -1 when it is none of them whole.
long identify(const kelvo_core::models::EncryptedVaultContainer& c) {
    const auto n = c.server_revision;
    return c == make_container(n, c.ciphertext.size()) ? static_cast<long>(n) : -1;
}

int wait_exit_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

// Two threads and two processes save against the same expected container at
// the same moment: exactly one wins, the other three are told the file changed.
TEST(StorageStress, OneWinnerAmongThreadsAndProcesses) {
    TempDir tmp;
    const fs::path p = tmp.path() / "vault.db";
    ASSERT_TRUE(st::save_local_vault_if_absent(p, make_container(0)));

    constexpr int kRounds = 25;
    for (int round = 0; round < kRounds; ++round) {
        const auto expected = make_container(static_cast<std::uint64_t>(round) * 10);
        // Contenders 1 and 2 are processes, 3 and 4 threads; each writes its own container.
        auto candidate = [&](int who) {
            return make_container(static_cast<std::uint64_t>(round) * 10 + static_cast<std::uint64_t>(who));
        };

        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        pid_t pids[2];
        for (int k = 0; k < 2; ++k) {
            pids[k] = ::fork();
            ASSERT_GE(pids[k], 0);
            if (pids[k] == 0) {
                ::close(go[1]);
                char c;
                (void)!::read(go[0], &c, 1);  // wait for the start signal
                ::_exit(outcome_of(st::save_local_vault_if_unchanged(p, expected, candidate(k + 1))));
            }
        }
        ::close(go[0]);

        std::atomic<bool> start{false};
        Outcome thread_outcomes[2]{};
        std::thread threads[2];
        for (int k = 0; k < 2; ++k) {
            threads[k] = std::thread([&, k] {
                while (!start.load()) std::this_thread::yield();
                thread_outcomes[k] =
                    outcome_of(st::save_local_vault_if_unchanged(p, expected, candidate(k + 3)));
            });
        }
        ::close(go[1]);  // end of file releases both children at once
        start.store(true);
        for (auto& t : threads) t.join();

        int wins = 0;
        int changed = 0;
        int winner = 0;
        for (int k = 0; k < 2; ++k) {
            const int code = wait_exit_code(pids[k]);
            wins += code == kWon;
            changed += code == kChanged;
            if (code == kWon) winner = k + 1;
        }
        for (int k = 0; k < 2; ++k) {
            wins += thread_outcomes[k] == kWon;
            changed += thread_outcomes[k] == kChanged;
            if (thread_outcomes[k] == kWon) winner = k + 3;
        }
        ASSERT_EQ(wins, 1) << "round " << round;
        ASSERT_EQ(changed, 3) << "round " << round;
        auto now = st::load_local_vault(p);
        ASSERT_TRUE(now) << now.error();
        ASSERT_EQ(*now, candidate(winner)) << "round " << round;

        // Next round starts from a container every contender knows.
        ASSERT_TRUE(st::save_local_vault_if_unchanged(
            p, *now, make_container(static_cast<std::uint64_t>(round + 1) * 10)));
    }
}

// A reader looping without the lock while another process saves over and over
// always reads one whole container, never a mix or a partial file.
TEST(StorageStress, LockFreeReaderSeesWholeContainers) {
    TempDir tmp;
    const fs::path p = tmp.path() / "vault.db";
    constexpr std::size_t kCipherLen = 256 * 1024;  // large enough to span many writes
    constexpr std::uint64_t kSaves = 120;
    ASSERT_TRUE(st::save_local_vault_if_absent(p, make_container(0, kCipherLen)));

    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        for (std::uint64_t n = 1; n <= kSaves; ++n) {
            if (!st::save_local_vault_with_sync_intent(p, make_container(n - 1, kCipherLen),
                                                       make_container(n, kCipherLen), n % 2 == 0)) {
                ::_exit(1);
            }
        }
        ::_exit(0);
    }

    long last = 0;
    int reads = 0;
    int distinct = 0;
    for (;;) {
        int status = 0;
        const bool done = ::waitpid(writer, &status, WNOHANG) == writer;
        auto c = st::load_local_vault(p);
        ASSERT_TRUE(c) << c.error();
        const long n = identify(*c);
        ASSERT_GE(n, 0) << "torn or foreign container after " << reads << " reads";
        ASSERT_GE(n, last) << "went backwards";
        distinct += n != last;
        last = n;
        ++reads;
        if (done) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer failed";
            break;
        }
    }
    EXPECT_EQ(last, static_cast<long>(kSaves));
    EXPECT_GT(distinct, 1) << "the reader never overlapped the writer";
}

// A writer killed with SIGKILL at a random moment of a loop of saves leaves a
// file that loads as one whole container: the last one saved, or the one it was
// saving. The lock dies with the process, so the next writer goes on.
TEST(StorageStress, SigkillDuringSavesNeverTearsTheFile) {
    TempDir tmp;
    const fs::path p = tmp.path() / "vault.db";
    constexpr std::size_t kCipherLen = 128 * 1024;
    ASSERT_TRUE(st::save_local_vault_if_absent(p, make_container(0, kCipherLen)));

    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 30000);
    long before = 0;
    for (int round = 0; round < 30; ++round) {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(progress[0]);
            auto current = st::load_local_vault(p);
            if (!current) ::_exit(1);
            for (std::uint64_t n = current->server_revision + 1;; ++n) {
                auto next = make_container(n, kCipherLen);
                if (!st::save_local_vault_with_sync_intent(p, *current, next, true)) ::_exit(1);
                current = std::move(next);
                if (n == static_cast<std::uint64_t>(before) + 1)
                    (void)!::write(progress[1], "x", 1);  // it is saving now
            }
        }
        ::close(progress[1]);
        char c;
        ASSERT_EQ(::read(progress[0], &c, 1), 1) << "writer did not start";
        ::close(progress[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(child, SIGKILL);
        ASSERT_EQ(wait_exit_code(child), 100 + SIGKILL);

        auto loaded = st::load_local_vault(p);
        ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error();
        const long n = identify(*loaded);
        ASSERT_GT(n, before) << "round " << round << ": torn, foreign or lost container";
        before = n;

        // The dead writer's lock is gone: a compare-and-swap save goes through.
        auto again = make_container(static_cast<std::uint64_t>(n), kCipherLen);
        ASSERT_TRUE(st::save_local_vault_if_unchanged(p, *loaded, again));
    }
}
