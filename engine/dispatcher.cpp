/*
 * Fans received frames, failures and gaps out to a list of consumers, with mutex_ guarding the
 * list, the closed flag and the drop totals. Consumers enter through Attach, which applies a
 * closed state or sticky error first, and leave through Remove, CloseAll or the child's fork
 * handler, each of which moves their drop counts into the running totals. PrepareFork returns with
 * its locks held, so ParentAfterFork or ChildAfterFork must follow it.
 */
#include "engine/dispatcher.h"

#include <algorithm>
#include <new>

namespace vartel {

std::shared_ptr<Consumer> Dispatcher::Add(const FrameFilter& filter, std::size_t capacity,
                                          bool backlog, bool answer) {
    auto consumer = std::make_shared<Consumer>(filter, capacity);
    // Both flags are set before Attach lists the consumer, because from then on other threads read
    // them under mutex_, which is not held here.
    consumer->backlog_ = backlog;
    consumer->answer_ = answer;
    Attach(consumer);
    return consumer;
}

std::shared_ptr<Consumer> Dispatcher::Readd(std::shared_ptr<Consumer> consumer,
                                            const FrameFilter& filter) {
    consumer->Rearm(filter);
    consumer->answer_ = true;
    Attach(consumer);
    return consumer;
}

void Dispatcher::Attach(const std::shared_ptr<Consumer>& consumer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        consumer->Close();
        return;
    }
    const int sticky = sticky_error_.load();
    // Checking and listing under one lock leaves no gap: a sticky Fail has either stored its error
    // before this load or finds the consumer in the list.
    if (sticky != 0) {
        consumer->Fail(sticky, true);
    }
    consumer->gate_ = gate_;
    consumers_.push_back(consumer);
}

void Dispatcher::CountDropsLocked(const Consumer& c) {
    (c.backlog_ ? dropped_backlog_by_removed_ : dropped_by_removed_) += c.dropped();
}

void Dispatcher::Remove(const std::shared_ptr<Consumer>& consumer) {
    consumer->Close();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(consumers_.begin(), consumers_.end(), consumer);
    // A consumer no longer listed, for example after CloseAll, was counted when it left, so its
    // drops are not added twice.
    if (it != consumers_.end()) {
        CountDropsLocked(*consumer);
        consumers_.erase(it);
    }
}

void Dispatcher::Deliver(const ReceivedFrame* frames, std::size_t n) {
    // The consumers to wake once the dispatcher's lock is released (held,
    // so that a Remove meanwhile does not free one); reused per thread.
    thread_local std::vector<std::shared_ptr<Consumer>> to_wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < n; ++i) {
            const ReceivedFrame& frame = frames[i];
            for (const auto& c : consumers_) {
                if (c->filter().Matches(frame) && c->Offer(frame, false)) {
                    // The flag merges repeats: three frames accepted by one consumer put it in
                    // to_wake once.
                    c->offered_in_batch_ = true;
                }
            }
        }
        for (const auto& c : consumers_) {
            if (c->offered_in_batch_) {
                c->offered_in_batch_ = false;
                to_wake.push_back(c);
            }
        }
    }
    // One wake-up per consumer and batch, whatever its queue held before.
    for (const auto& c : to_wake) {
        c->Wake();
    }
    // The vector outlives the call; left filled, it would keep these consumers alive and wake them
    // again with this thread's next batch.
    to_wake.clear();
}

void Dispatcher::DeliverOne(const ReceivedFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : consumers_) {
        if (c->filter().Matches(frame)) {
            c->Offer(frame);
        }
    }
}

void Dispatcher::Fail(int err, bool sticky) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sticky) {
        // The first sticky error wins: with 5 stored, a sticky 7 reaches nobody, while a
        // non-sticky 7 still goes to the listed consumers and is not stored.
        if (sticky_error_ != 0) {
            return;
        }
        sticky_error_.store(err, std::memory_order_release);
    }
    for (const auto& c : consumers_) {
        c->Fail(err, sticky);
    }
}

void Dispatcher::FailAnswers(int err) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : consumers_) {
        if (c->answer_) {
            c->Fail(err, true);
        }
    }
}

void Dispatcher::NoteGap(int64_t start_system_ns, int64_t end_system_ns, int64_t length_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : consumers_) {
        c->NoteGap(start_system_ns, end_system_ns, length_ns);
    }
}

int Dispatcher::sticky_error() const {
    // Read on every send: without the lock the reader delivers under.
    return sticky_error_.load(std::memory_order_acquire);
}

void Dispatcher::CloseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    for (const auto& c : consumers_) {
        c->Close();
        CountDropsLocked(*c);
    }
    // Consumers live on only as long as their users hold them.
    consumers_.clear();
}

uint64_t Dispatcher::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t total = dropped_by_removed_;
    for (const auto& c : consumers_) {
        // With 3 drops from removed consumers, 2 from a listed one and 7 from a listed backlog
        // consumer, the total is 5.
        total += c->backlog_ ? 0 : c->dropped();
    }
    return total;
}

uint64_t Dispatcher::dropped_backlog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t total = dropped_backlog_by_removed_;
    for (const auto& c : consumers_) {
        total += c->backlog_ ? c->dropped() : 0;
    }
    return total;
}

void Dispatcher::PrepareFork() {
    mutex_.lock();
    for (const auto& c : consumers_) {
        c->mutex_.lock();
    }
}

void Dispatcher::ParentAfterFork() {
    for (const auto& c : consumers_) {
        c->mutex_.unlock();
    }
    mutex_.unlock();
}

void Dispatcher::ChildAfterFork() {
    // Reads the field directly, as PrepareFork's lock on each consumer is still held here.
    for (const auto& c : consumers_) {
        (c->backlog_ ? dropped_backlog_by_removed_ : dropped_by_removed_) += c->dropped_;
        c->AbandonInChild();
    }
    closed_ = true;
    consumers_.clear();
    new (&mutex_) std::mutex();
}

}  // namespace vartel
