/*
 * Simulates, in memory, a USB bus of Quivo sensors behind the qusb Bus interface. SimBus makes a
 * SimDevice for each added peer. Host bulk OUT writes go straight to the peer's onHostBytes. Bytes
 * the peer sends back through toHost are cut into 64-byte packets, which either complete waiting
 * SimTransfer receive transfers or stay queued for synchronous bulk reads. The mutable state of
 * the bus, its devices and its handles is guarded by one shared Core mutex; asynchronous
 * completions are queued in Core::due and run outside the lock by handleEvents. The file also
 * parses the ";" and "|" list of simulated interfaces into setups, from which
 * installSimulatedQuivoBus builds and installs a bus.
 */
#include "devices/quivo/platform/SimulatedQuivoUsb.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>

namespace qusb {
namespace {

// Peer output is split at this size: a 150-byte reply becomes packets of 64, 64 and 22 bytes.
constexpr std::size_t kPacketSize = 64;
constexpr std::uint8_t kBulkIn = 0x81;
constexpr std::uint8_t kBulkOut = 0x01;
constexpr std::uint8_t kInterruptIn = 0x82;

class SimTransfer;
class SimDevice;

// A completion waiting for handleEvents. Holding the transfer's shared_ptr keeps it alive until
// its completion has run, even if the caller has dropped it after cancelling.
struct Due {
    std::shared_ptr<SimTransfer> transfer;  // kept until its completion has run
    TransferStatus status;
    std::vector<std::uint8_t> data;
};

// What the bus and its devices share; every field is guarded by mutex.
struct Core {
    mutable std::mutex mutex;
    std::condition_variable changed;  // packets, completions, unplugs, handles closed
    std::deque<Due> due;
    bool interrupted = false;
    // While one handleEvents call runs its batch without the lock, other callers keep waiting, so
    // no two batches of completions run at once.
    bool handling = false;  // one thread runs completions at a time
    // Read by waitFor: when set, bulk transfers test their condition once instead of blocking.
    bool instantTimeouts = false;
    long long completionsRun = 0;
    std::function<void()> hotplug;
    // Shared by every device and every plug-in. An address is nextAddress++ % 127 + 1, so counter
    // 1 gives 2, 126 gives 127 and 127 wraps to 1, always within 1 to 127.
    int nextAddress = 1;
};

class SimHandle : public Handle {
public:
    SimHandle(std::shared_ptr<SimDevice> device, int generation) : device(std::move(device)), generation(generation) {}
    const std::shared_ptr<SimDevice> device;
    // Compared with SimDevice::generation in usable(): unplug raises the device's generation, so a
    // handle opened before an unplug stays refused even after the device is plugged in again.
    const int generation;  // the plug-in the handle belongs to
    bool closed = false;   // guarded by Core::mutex
    std::set<int> claimed; // guarded by Core::mutex
};

class SimDevice : public Device, public CSimulatedQuivoDevice, public std::enable_shared_from_this<SimDevice> {
public:
    SimDevice(std::shared_ptr<Core> core, std::shared_ptr<ISimulatedQuivoPeer> peer, DeviceInfo info)
        : core(std::move(core)), peer(std::move(peer)), m_info(info)
    {
    }

    // Under Core::mutex.
    bool usable(const SimHandle& handle) const { return plugged && !handle.closed && handle.generation == generation; }

    // Bytes from the peer: they complete a waiting receive transfer or wait
    // in packets for the next read.
    void toHost(const std::uint8_t* data, std::size_t size)
    {
        // Peers may call this from any thread, including from inside onHostBytes, which
        // bulkTransfer calls without holding this mutex.
        std::lock_guard<std::mutex> lock(core->mutex);
        // Output sent while unplugged is discarded, not stored for the next plug-in.
        if (!plugged)
            return;
        for (std::size_t at = 0; at < size; at += kPacketSize)
            packets.emplace_back(data + at, data + std::min(size, at + kPacketSize));
        // Waiting receive transfers are served first; the notification then wakes blocked bulk
        // reads and handleEvents.
        feedTransfers();
        core->changed.notify_all();
    }

    // Under Core::mutex: the oldest receive transfers take the oldest packets.
    void feedTransfers();

    // The state changes under the lock, but the peer and the hotplug handler are called after it
    // is released. A handler that calls back into the bus, for example listDevices, would
    // otherwise deadlock on the non-recursive mutex.
    void unplug() override
    {
        std::function<void()> hotplug;
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            if (!plugged)
                return;
            plugged = false;
            // Every open handle becomes unusable, whether or not it is closed later.
            ++generation;
            packets.clear();
            // Pending receive transfers are queued with kNoDevice; they only reach their callers
            // on the next handleEvents.
            failTransfers(TransferStatus::kNoDevice);
            hotplug = core->hotplug;
            core->changed.notify_all();
        }
        peer->onPlugged(false);
        if (hotplug)
            hotplug();
    }
    // Leaves generation as unplug set it, so handles from before the unplug stay invalid and the
    // host has to open the device again.
    void plug() override
    {
        std::function<void()> hotplug;
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            if (plugged)
                return;
            plugged = true;
            // Same formula as in add, so a replug shows up at a different address from the one
            // before.
            m_info.address = static_cast<std::uint8_t>(core->nextAddress++ % 127 + 1);
            hotplug = core->hotplug;
        }
        peer->onPlugged(true);
        if (hotplug)
            hotplug();
    }
    bool isPlugged() const override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        return plugged;
    }
    DeviceInfo info() const override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        return m_info;
    }
    // Caller must already hold Core::mutex; deviceInfo uses it for that reason.
    DeviceInfo infoLocked() const { return m_info; }
    void failClaims(int count) override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        claimFailures = count;
    }
    void setOutStalled(bool stalled) override
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        outStalled = stalled;
        core->changed.notify_all();
    }
    // These counters are read under the lock because bus calls on other threads change them.
    int claimCount() const override { return locked([this] { return claims; }); }
    int resetCount() const override { return locked([this] { return resets; }); }
    int controlCount() const override { return locked([this] { return controls; }); }
    int openHandles() const override { return locked([this] { return handles; }); }
    int pendingTransfers() const override { return locked([this] { return static_cast<int>(inFlight.size()); }); }

    // Under Core::mutex.
    void failTransfers(TransferStatus status);

    const std::shared_ptr<Core> core;
    const std::shared_ptr<ISimulatedQuivoPeer> peer;
    // Separate from Core::mutex so that a peer may call toHost, which takes Core::mutex, from
    // within onHostBytes; it still keeps host writes to the peer one at a time.
    std::mutex peerMutex;  // one host write at a time reaches the peer

    // Guarded by Core::mutex.
    bool plugged = true;
    int generation = 0;
    // Peer output not yet read. The front packet may already be partly consumed by a short read.
    std::deque<std::vector<std::uint8_t>> packets;
    // Submitted receive transfers in submission order; feedTransfers serves them from the front.
    std::deque<std::shared_ptr<SimTransfer>> inFlight;
    // Each failing claim uses up one, see claimInterface.
    int claimFailures = 0;
    bool outStalled = false;
    int claims = 0;
    int resets = 0;
    int controls = 0;
    int handles = 0;

private:
    template <typename Read>
    int locked(Read read) const
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        return read();
    }

    DeviceInfo m_info;  // guarded by Core::mutex
};

class SimTransfer : public Transfer, public std::enable_shared_from_this<SimTransfer> {
public:
    // A negative buffer size is clamped to 0. Such a transfer completes with no bytes and leaves
    // its packet for the next reader.
    SimTransfer(std::shared_ptr<SimHandle> handle, int bufferSize, Completion completion)
        : handle(std::move(handle)), bufferSize(std::max(bufferSize, 0)), completion(std::move(completion))
    {
    }

    int submit() override
    {
        auto& device = *handle->device;
        std::lock_guard<std::mutex> lock(device.core->mutex);
        if (!device.usable(*handle))
            return kErrorNoDevice;
        // A transfer that is still pending cannot be queued a second time.
        if (std::find(device.inFlight.begin(), device.inFlight.end(), shared_from_this()) != device.inFlight.end())
            return kErrorBusy;
        device.inFlight.push_back(shared_from_this());
        // The transfer may be satisfied at once if packets are waiting, but its completion still
        // runs only from handleEvents.
        device.feedTransfers();
        device.core->changed.notify_all();
        return kSuccess;
    }
    // Returns not-found for a transfer already fed, failed or never submitted; otherwise its
    // completion arrives later with kCancelled and no data.
    int cancel() override
    {
        auto& device = *handle->device;
        std::lock_guard<std::mutex> lock(device.core->mutex);
        auto at = std::find(device.inFlight.begin(), device.inFlight.end(), shared_from_this());
        if (at == device.inFlight.end())
            return kErrorNotFound;
        device.inFlight.erase(at);
        device.core->due.push_back({shared_from_this(), TransferStatus::kCancelled, {}});
        device.core->changed.notify_all();
        return kSuccess;
    }

    const std::shared_ptr<SimHandle> handle;
    const int bufferSize;
    const Completion completion;
};

// Each transfer takes bytes from one packet only. With a 64-byte packet and 16-byte buffers, four
// transfers get 16 bytes each; with a 22-byte packet and a 64-byte buffer, the transfer gets 22
// bytes and is not topped up from the next packet.
void SimDevice::feedTransfers()
{
    while (!inFlight.empty() && !packets.empty()) {
        auto transfer = inFlight.front();
        inFlight.pop_front();
        auto& packet = packets.front();
        const std::size_t take = std::min(packet.size(), static_cast<std::size_t>(transfer->bufferSize));
        core->due.push_back({transfer, TransferStatus::kCompleted, {packet.begin(), packet.begin() + take}});
        packet.erase(packet.begin(), packet.begin() + take);
        if (packet.empty())
            packets.pop_front();
    }
}

// Queues each pending transfer with the given status, in order, and empties the queue.
void SimDevice::failTransfers(TransferStatus status)
{
    for (auto& transfer : inFlight)
        core->due.push_back({transfer, status, {}});
    inFlight.clear();
}

class SimBus : public CSimulatedQuivoBus {
public:
    SimBus() : m_core(std::make_shared<Core>()) {}

    // The port is the device's position in the bus, starting at 1; it is never reused because
    // devices are not removed.
    std::shared_ptr<CSimulatedQuivoDevice> add(std::shared_ptr<ISimulatedQuivoPeer> peer, std::uint16_t vendor,
                                               std::uint16_t product) override
    {
        std::shared_ptr<SimDevice> device;
        {
            std::lock_guard<std::mutex> lock(m_core->mutex);
            DeviceInfo info;
            info.vendor = vendor;
            info.product = product;
            info.bus = 1;
            info.port = static_cast<int>(m_devices.size()) + 1;
            info.address = static_cast<std::uint8_t>(m_core->nextAddress++ % 127 + 1);
            device = std::make_shared<SimDevice>(m_core, peer, info);
            m_devices.push_back(device);
        }
        // The device owns the peer, so the peer's function holds only a weak pointer; a shared one
        // would make a cycle. Once the device is gone, output is dropped.
        std::weak_ptr<SimDevice> weak = device;
        peer->setToHost([weak](const std::uint8_t* data, std::size_t size) {
            if (auto device = weak.lock())
                device->toHost(data, size);
        });
        return device;
    }
    void setInstantTimeouts(bool instant) override
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        m_core->instantTimeouts = instant;
    }
    long long completionsRun() const override
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        return m_core->completionsRun;
    }

    int init() override { return kSuccess; }
    void exit() override {}

    // Unplugged devices are left out, which is how a scan sees an unplug.
    int listDevices(std::vector<DevicePtr>& devices) override
    {
        devices.clear();
        std::lock_guard<std::mutex> lock(m_core->mutex);
        for (auto& device : m_devices)
            if (device->plugged)
                devices.push_back(device);
        return kSuccess;
    }
    int deviceInfo(const DevicePtr& device, DeviceInfo& info) override
    {
        auto* own = dynamic_cast<SimDevice*>(device.get());
        if (!own)
            return kErrorInvalidParam;
        std::lock_guard<std::mutex> lock(m_core->mutex);
        info = own->infoLocked();
        return kSuccess;
    }
    // A communication interface with its notification endpoint, then the
    // data interface with the bulk pair.
    int configuration(const DevicePtr& device, std::vector<Interface>& interfaces) override
    {
        if (!dynamic_cast<SimDevice*>(device.get()))
            return kErrorInvalidParam;
        // The same layout for every device: interface 0 has interrupt IN 0x82; interface 1 has
        // bulk OUT 0x01 and bulk IN 0x81.
        interfaces = {{0, {{kInterruptIn, EndpointType::kInterrupt}}},
                      {1, {{kBulkOut, EndpointType::kBulk}, {kBulkIn, EndpointType::kBulk}}}};
        return kSuccess;
    }

    int open(const DevicePtr& device, HandlePtr& handle) override
    {
        auto own = std::dynamic_pointer_cast<SimDevice>(device);
        if (!own)
            return kErrorInvalidParam;
        std::lock_guard<std::mutex> lock(m_core->mutex);
        if (!own->plugged)
            return kErrorNoDevice;
        ++own->handles;
        // The handle records the current generation, which is checked by every later call through
        // it.
        handle = std::make_shared<SimHandle>(own, own->generation);
        return kSuccess;
    }
    // Closing twice has no further effect, so the openHandles count is lowered only once per
    // handle.
    void close(const HandlePtr& handle) override
    {
        auto* own = dynamic_cast<SimHandle*>(handle.get());
        if (!own)
            return;
        std::lock_guard<std::mutex> lock(m_core->mutex);
        if (own->closed)
            return;
        own->closed = true;
        own->claimed.clear();
        --own->device->handles;
        m_core->changed.notify_all();
    }
    int claimInterface(const HandlePtr& handle, int number) override
    {
        return withHandle(handle, [number](SimDevice& device, SimHandle& own) {
            // While claimFailures is above zero, each claim returns busy and lowers it by one,
            // without counting as a claim.
            if (device.claimFailures > 0) {
                --device.claimFailures;
                return static_cast<int>(kErrorBusy);
            }
            ++device.claims;
            own.claimed.insert(number);
            return static_cast<int>(kSuccess);
        });
    }
    int releaseInterface(const HandlePtr& handle, int number) override
    {
        return withHandle(handle, [number](SimDevice&, SimHandle& own) {
            return static_cast<int>(own.claimed.erase(number) ? kSuccess : kErrorNotFound);
        });
    }
    int resetDevice(const HandlePtr& handle) override
    {
        return withHandle(handle, [](SimDevice& device, SimHandle&) {
            ++device.resets;
            return static_cast<int>(kSuccess);
        });
    }
    int controlTransfer(const HandlePtr& handle, std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t,
                        unsigned) override
    {
        return withHandle(handle, [](SimDevice& device, SimHandle&) {
            ++device.controls;
            return static_cast<int>(kSuccess);
        });
    }

    // Bit 7 of the endpoint selects a read; the endpoint number itself is ignored. A read returns
    // data from at most one packet, no more than length bytes, and leaves the rest for the next
    // read.
    int bulkTransfer(const HandlePtr& handle, std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred,
                     unsigned timeoutMs) override
    {
        transferred = 0;
        auto* own = dynamic_cast<SimHandle*>(handle.get());
        if (!own || length < 0)
            return kErrorInvalidParam;
        SimDevice& device = *own->device;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::unique_lock<std::mutex> lock(m_core->mutex);
        if (endpoint & 0x80) {
            if (!waitFor(lock, deadline, timeoutMs, [&] { return !device.usable(*own) || !device.packets.empty(); }))
                return kErrorTimeout;
            // Checked again after the wait, because an unplug also ends the wait.
            if (!device.usable(*own))
                return kErrorNoDevice;
            auto& packet = device.packets.front();
            const std::size_t take = std::min(packet.size(), static_cast<std::size_t>(length));
            std::copy(packet.begin(), packet.begin() + take, data);
            packet.erase(packet.begin(), packet.begin() + take);
            if (packet.empty())
                device.packets.pop_front();
            transferred = static_cast<int>(take);
            return kSuccess;
        }
        // A write blocks while the OUT side is stalled, and ends with a time-out if the stall
        // outlasts timeoutMs.
        if (!waitFor(lock, deadline, timeoutMs, [&] { return !device.usable(*own) || !device.outStalled; }))
            return kErrorTimeout;
        if (!device.usable(*own))
            return kErrorNoDevice;
        // The lock is released before calling the peer so that the peer can answer through toHost
        // inside onHostBytes; a peer that does this can be read back at once with instant
        // time-outs.
        lock.unlock();
        std::lock_guard<std::mutex> peerLock(device.peerMutex);
        device.peer->onHostBytes(data, static_cast<std::size_t>(length));
        // The peer receives the whole buffer as one write, so the full length is always reported
        // as sent.
        transferred = length;
        return kSuccess;
    }

    TransferPtr makeBulkInTransfer(const HandlePtr& handle, std::uint8_t, int bufferSize,
                                   Transfer::Completion completion) override
    {
        auto own = std::dynamic_pointer_cast<SimHandle>(handle);
        if (!own)
            return nullptr;
        return std::make_shared<SimTransfer>(own, bufferSize, std::move(completion));
    }

    // Returns kSuccess in all three cases: time-out, interrupt and completions run. An interrupt
    // ends one wait only and is then cleared.
    int handleEvents(unsigned timeoutMs) override
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::deque<Due> run;
        {
            std::unique_lock<std::mutex> lock(m_core->mutex);
            const bool any = m_core->changed.wait_until(lock, deadline, [this] {
                return m_core->interrupted || (!m_core->handling && !m_core->due.empty());
            });
            if (m_core->interrupted) {
                m_core->interrupted = false;
                return kSuccess;
            }
            if (!any)
                return kSuccess;
            m_core->handling = true;
            // Takes the whole queue as one batch. Completions run unlocked, so they can submit or
            // cancel transfers, which queue into the now empty due list.
            run.swap(m_core->due);
        }
        for (auto& due : run)
            due.transfer->completion(due.status, due.data.data(), static_cast<int>(due.data.size()));
        std::lock_guard<std::mutex> lock(m_core->mutex);
        m_core->completionsRun += static_cast<long long>(run.size());
        m_core->handling = false;
        m_core->changed.notify_all();
        return kSuccess;
    }
    void interruptEvents() override
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        m_core->interrupted = true;
        m_core->changed.notify_all();
    }

    bool setHotplugHandler(std::function<void()> changed) override
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        m_core->hotplug = std::move(changed);
        return true;
    }

private:
    // Shared check for the handle calls: a foreign handle is an invalid parameter, and a closed or
    // stale one, or one on an unplugged device, reports no device.
    template <typename Action>
    int withHandle(const HandlePtr& handle, Action action)
    {
        auto* own = dynamic_cast<SimHandle*>(handle.get());
        if (!own)
            return kErrorInvalidParam;
        std::lock_guard<std::mutex> lock(m_core->mutex);
        if (!own->device->usable(*own))
            return kErrorNoDevice;
        return action(*own->device, *own);
    }

    // Waits for ready up to the deadline; a time-out of 0 waits without end,
    // as the platform does. With instant time-outs nothing is waited for.
    template <typename Ready>
    bool waitFor(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline,
                 unsigned timeoutMs, Ready ready)
    {
        // The condition is tested once, so a read with no packet returns a time-out at once,
        // whatever timeoutMs says.
        if (m_core->instantTimeouts)
            return ready();
        if (timeoutMs == 0) {
            m_core->changed.wait(lock, ready);
            return true;
        }
        return m_core->changed.wait_until(lock, deadline, ready);
    }

    const std::shared_ptr<Core> m_core;
    std::vector<std::shared_ptr<SimDevice>> m_devices;  // guarded by m_core->mutex
};

// Strips only spaces and tabs; a string of blanks becomes empty.
std::string trim(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

// Because the loop runs while begin <= size, "" gives one empty entry and "a;" gives "a" and an
// empty entry; each entry has at least one field.
std::vector<SimulatedInterfaceEntry> splitSimulatedInterfaces(const std::string& text)
{
    std::vector<SimulatedInterfaceEntry> entries;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        auto end = text.find(';', begin);
        if (end == std::string::npos)
            end = text.size();
        SimulatedInterfaceEntry entry;
        entry.text = trim(text.substr(begin, end - begin));
        begin = end + 1;
        std::size_t from = 0;
        while (true) {
            const auto bar = entry.text.find('|', from);
            // With no further bar, substr takes the rest, so "Quivo USB | 12 | 5" yields "Quivo
            // USB", "12" and "5".
            entry.fields.push_back(trim(entry.text.substr(from, bar == std::string::npos ? bar : bar - from)));
            if (bar == std::string::npos)
                break;
            from = bar + 1;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<QuivoUsbSetup> parseQuivoUsbSetups(const std::string& text)
{
    std::vector<QuivoUsbSetup> setups;
    for (const auto& entry : splitSimulatedInterfaces(text)) {
        const auto& fields = entry.fields;
        // Entries with a single field or another first field are skipped without a message.
        if (fields.size() < 2 || fields[0] != "Quivo USB")
            continue;
        bool ok = fields.size() == 3;
        QuivoUsbSetup setup;
        if (ok) {
            setup.serial = fields[1];
            const std::string& type = fields[2];
            char* rest = nullptr;
            const long value = std::strtol(type.c_str(), &rest, 10);
            // Since the whole field must parse, "42x" fails, as do "0" and "1000000"; a valid
            // entry also needs a non-empty serial.
            ok = !setup.serial.empty() && !type.empty() && *rest == '\0' && value > 0 && value <= 999999;
            setup.typeId = static_cast<int>(value);
        }
        if (!ok) {
            std::cout << "Skipping simulated interface \"" << entry.text
                      << "\": expected Quivo USB|<serial>|<type id>" << std::endl;
            continue;
        }
        setups.push_back(setup);
    }
    return setups;
}

std::shared_ptr<CSimulatedQuivoBus> createSimulatedQuivoBus()
{
    return std::make_shared<SimBus>();
}

// A setup gets no device when makePeer is empty or returns null; the bus is installed even if it
// ends up with no devices.
std::shared_ptr<CSimulatedQuivoBus> installSimulatedQuivoBus(const std::vector<QuivoUsbSetup>& setups,
                                                             const QuivoPeerFactory& makePeer)
{
    auto bus = createSimulatedQuivoBus();
    for (const auto& setup : setups)
        if (auto peer = makePeer ? makePeer(setup) : nullptr)
            bus->add(peer);
    installBus(bus);
    return bus;
}

}  // namespace qusb
