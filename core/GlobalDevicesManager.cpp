#include "core/GlobalDevicesManager.h"

#include <mutex>

CGlobalDevicesManager::~CGlobalDevicesManager()
{
    stopAll();
    for (int kind = kBluetooth; kind >= kUsb; --kind)
        m_managers[kind].reset();
}

CGlobalDevicesManager* CGlobalDevicesManager::getInstance()
{
    static std::once_flag once;
    static std::unique_ptr<CGlobalDevicesManager> instance;
    std::call_once(once, [] { instance = std::make_unique<CGlobalDevicesManager>(); });
    return instance.get();
}

void CGlobalDevicesManager::setManager(int kind, std::unique_ptr<core::IDevicesManager> manager)
{
    if (kind >= kUsb && kind <= kBluetooth)
        m_managers[kind] = std::move(manager);
}

core::IDevicesManager* CGlobalDevicesManager::getManager(int kind) const
{
    return kind >= kUsb && kind <= kBluetooth ? m_managers[kind].get() : nullptr;
}

void CGlobalDevicesManager::start(int kind)
{
    if (auto* manager = getManager(kind))
        manager->start();
}

void CGlobalDevicesManager::stop(int kind)
{
    if (auto* manager = getManager(kind))
        manager->stop();
}

void CGlobalDevicesManager::stopAll()
{
    for (int kind = kUsb; kind <= kBluetooth; ++kind)
        stop(kind);
}

void CGlobalDevicesManager::addListener(core::IDevicesListener* listener)
{
    for (auto& manager : m_managers)
        if (manager)
            manager->addListener(listener);
}

void CGlobalDevicesManager::removeListener(core::IDevicesListener* listener)
{
    for (auto& manager : m_managers)
        if (manager)
            manager->removeListener(listener);
}

void CGlobalDevicesManager::onUsbDevicesChanged()
{
    if (auto* manager = getManager(kUsb))
        manager->onDevicesWereChanged();
}
