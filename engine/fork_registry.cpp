// Connection's fork handling (engine/connection.h, fork()): the registry
// of open connections and the pthread_atfork handlers over it. The child's
// copy of every open connection is closed without touching the parent's
// reader, socket or consumers.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "engine/connection.h"
#include "engine/connection_internal.h"

namespace vartel {

namespace {

// Every open connection, for the fork handlers. Never freed: a connection
// may close during the process's exit, after static destructors ran.
std::mutex& RegistryMutex() {
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

std::vector<Connection*>& Registry() {
    static std::vector<Connection*>* const registry = new std::vector<Connection*>();
    return *registry;
}

std::once_flag g_fork_handlers;

}  // namespace

void Connection::Register(Connection* c) {
    std::call_once(g_fork_handlers, [] {
        (void)pthread_atfork(&Connection::PrepareForkAll, &Connection::ParentAfterForkAll,
                             &Connection::ChildAfterForkAll);
    });
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().push_back(c);
}

void Connection::Unregister(Connection* c) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& all = Registry();
    all.erase(std::remove(all.begin(), all.end(), c), all.end());
}

void Connection::PrepareForkAll() {
    RegistryMutex().lock();
    for (Connection* c : Registry()) {
        // The order every other path takes them in: send guard, dispatcher,
        // consumers.
        c->fd_guard_.lock();
        c->dispatcher_.PrepareFork();
    }
}

void Connection::ParentAfterForkAll() {
    for (Connection* c : Registry()) {
        c->dispatcher_.ParentAfterFork();
        c->fd_guard_.unlock();
    }
    RegistryMutex().unlock();
}

void Connection::ChildAfterForkAll() {
    // Only the forking thread exists here; the locks it took before fork
    // are made anew rather than released (a lock's owner is a thread id,
    // and the child's differs), and nothing wakes a waiter of the parent.
    for (Connection* c : Registry()) {
        c->state_.store(State::kClosed);
        c->reader_started_ = false;  // the parent's thread; not ours to join
        c->dispatcher_.ChildAfterFork();
        c->tags_.ResetInChild();
        if (c->fd_ >= 0) {
            c->dropped_kernel_at_close_.store(connection_internal::KernelDrops(c->fd_));
            close(c->fd_);
            c->fd_ = -1;
        }
        if (c->stop_fd_ >= 0) {
            close(c->stop_fd_);  // never written: that would stop the parent's reader
            c->stop_fd_ = -1;
        }
        if (c->clock_fd_ >= 0) {
            close(c->clock_fd_);
            c->clock_fd_ = -1;
        }
        if (c->gate_ != nullptr) {
            c->gate_->ResetInChild();
        }
        new (&c->fd_guard_) std::shared_mutex();
        new (&c->gap_mutex_) std::mutex();
        new (&c->writer_mutex_) std::mutex();
        new (&c->writers_idle_) std::condition_variable();
        c->writers_busy_ = 0;
    }
    Registry().clear();
    new (&RegistryMutex()) std::mutex();
}

}  // namespace vartel
