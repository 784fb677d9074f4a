#pragma once

#include <memory>

namespace core {

class CAdapter;

// A unit's or channel's non-owning link to its adapter. The adapter owns its
// unit (and so the unit's channels); a shared link back would keep both
// alive forever.
class AdapterRef {
public:
    AdapterRef() = default;
    AdapterRef(const std::shared_ptr<CAdapter>& adapter) : m_adapter(adapter) {}
    AdapterRef& operator=(const std::shared_ptr<CAdapter>& adapter)
    {
        m_adapter = adapter;
        return *this;
    }

    // The adapter, kept alive for the full expression; empty when it is gone.
    std::shared_ptr<CAdapter> lock() const { return m_adapter.lock(); }
    std::shared_ptr<CAdapter> operator->() const { return m_adapter.lock(); }
    CAdapter* get() const { return m_adapter.lock().get(); }
    explicit operator bool() const { return !m_adapter.expired(); }
    // Channels are built with the adapter of their unit.
    operator std::shared_ptr<CAdapter>() const { return m_adapter.lock(); }

private:
    std::weak_ptr<CAdapter> m_adapter;
};

}  // namespace core
