#pragma once

#include "core/QxrChannel.h"

#include <functional>
#include <mutex>
#include <utility>

namespace core {

// The channel callback through which a unit with channels of its own picks
// the channel a channel-information reply configures. The holder's lock is
// held while the callback runs and while the reply is applied to its channel,
// so a unit that holds it (hold()) before it frees its channels, and before
// it takes its own channel lock, never frees a channel that a reply is
// being applied to.
class QxrChannelCallback {
public:
    // Given a reply's channel code and zero-based index; the channel or null.
    using Callback = std::function<CQxrChannel*(int code, int index)>;

    // Replaces the callback (empty: detached); waits for a running call.
    void set(Callback callback)
    {
        std::lock_guard lock(m_mutex);
        m_callback = std::move(callback);
    }
    std::unique_lock<std::mutex> hold() { return std::unique_lock(m_mutex); }
    // The callback's channel for the reply, given to `apply`; false when
    // there is none (no callback, no channel, or a callback that threw).
    template <class Apply>
    bool run(int code, int index, Apply&& apply)
    {
        std::lock_guard lock(m_mutex);
        if (!m_callback)
            return false;
        CQxrChannel* channel = nullptr;
        try {
            channel = m_callback(code, index);
        } catch (...) {
            return false;  // never past the receive path
        }
        if (!channel)
            return false;
        apply(*channel);
        return true;
    }

private:
    std::mutex m_mutex;
    Callback m_callback;
};

}  // namespace core
