#pragma once
// Keeps a web view's pointer input in order with its key presses.
//
// The web view hands key presses to its page one at a time, each after the page has finished
// the one before, while pointer buttons take a queue of their own. When the page is slow (a
// loaded machine), a click made after fast typing reaches the page before the last keys: a
// Save pressed right after typing saves the text without its end, and the keys meant for one
// field land in the next one. The gate holds a pointer button back until the page has seen
// every key press handed to the view before it, and holds whatever input comes after a held
// event behind it, so that the page gets the user's input in the order it was made.

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace kelvo_desktop::input_order {

enum class Kind {
    key_press,
    key_release,
    button,  // pointer button press or release, touch begin or end
    motion,  // pointer motion, touch update
    scroll,
};

// `Event` is whatever the caller replays later (a copied toolkit event); the gate only keeps it.
template <class Event>
class Gate {
   public:
    // An event on its way to the view. True: it goes now (a key press then counts as handed to
    // the page). False: the gate keeps the event that `make` gives (a copy); take_ready() hands
    // it back when its turn comes.
    // `make` is called only for an event that is kept.
    template <class Make>
    bool admit(Kind kind, Make&& make) {
        if (!held_.empty() || (waits_for_keys(kind) && seen_ < sent_)) {
            held_.emplace_back(kind, make());
            return false;
        }
        if (kind == Kind::key_press) count_key();
        return true;
    }

    // The page reports how many key presses it has seen since its document started.
    void page_saw(std::uint64_t count) { seen_ = count; }

    // The held events whose turn has come, oldest first; the caller replays them in this order,
    // past the gate. Key presses among them count as handed to the page.
    std::vector<Event> take_ready() {
        std::vector<Event> out;
        while (!held_.empty()) {
            auto& [kind, event] = held_.front();
            if (waits_for_keys(kind) && seen_ < sent_) break;
            if (kind == Kind::key_press) count_key();
            out.push_back(std::move(event));
            held_.pop_front();
        }
        return out;
    }

    // A new document: its count starts again from zero. Returns every held event, oldest first.
    std::vector<Event> restart() {
        sent_ = 0;
        seen_ = 0;
        return release_all();
    }

    // The page has not reported for too long (a key press it never saw): stop waiting, take its
    // last report as the count of keys handed so far, and return every held event, oldest first.
    std::vector<Event> resync() {
        sent_ = seen_;
        return release_all();
    }

    bool holding() const { return !held_.empty(); }
    // Key presses handed to the view that the page has not reported yet.
    std::uint64_t outstanding() const { return seen_ < sent_ ? sent_ - seen_ : 0; }

   private:
    void count_key() {
        // Keys that reached the page another way (synthesised by the view's automation, an
        // input method's own) put its count ahead; count on from there.
        if (seen_ > sent_) sent_ = seen_;
        ++sent_;
    }

    std::vector<Event> release_all() {
        std::vector<Event> out;
        for (auto& [kind, event] : held_) {
            if (kind == Kind::key_press) count_key();
            out.push_back(std::move(event));
        }
        held_.clear();
        return out;
    }

    // Only a button can move the focus or act on what was typed; motion and scrolling wait only
    // behind input already held.
    static bool waits_for_keys(Kind kind) { return kind == Kind::button; }

    std::deque<std::pair<Kind, Event>> held_;
    std::uint64_t sent_ = 0;
    std::uint64_t seen_ = 0;
};

}  // namespace kelvo_desktop::input_order
