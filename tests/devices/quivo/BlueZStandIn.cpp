/*
 * Starts a private dbus-daemon for one test and serves BlueZ's adapter, device and GATT objects on
 * it. CPrivateBus writes a bus configuration into a temporary folder, spawns the daemon with a
 * pipe onto which it prints its address, and reads that one line within a bounded wait.
 * CBlueZStandIn connects to that address: StartDiscovery exports each sensor as a device, Connect
 * exports a service with a notify and a write characteristic, and WriteValue passes joined
 * messages to a simulated sensor whose replies come back through sendValue as Value changes.
 * Handlers run on the connection's event thread, while per-device atomics and heldMutex let the
 * test thread steer refused and held writes.
 */
#include "tests/devices/quivo/BlueZStandIn.h"

#include <sdbus-c++/sdbus-c++.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

// Declared so that posix_spawnp hands the daemon this process's own environment.
extern char** environ;

namespace standin {

namespace {

// Every device path is built under this adapter path by devicePath.
const char* const kAdapterPath = "/org/bluez/hci0";
const char* const kAdapter = "org.bluez.Adapter1";
const char* const kDevice = "org.bluez.Device1";
const char* const kService = "org.bluez.GattService1";
const char* const kCharacteristic = "org.bluez.GattCharacteristic1";
// As BlueZ shows them: lower case.
const char* const kQuivoService = "00001523-1212-efde-1523-785feabcd123";
// The notify characteristic: the sensor's replies arrive as changes of its Value.
const char* const kQuivoData = "00001524-1212-efde-1523-785feabcd123";
// The write characteristic whose WriteValue feeds the simulated sensor.
const char* const kQuivoWrite = "00001525-1212-efde-1523-785feabcd123";

using Options = std::map<std::string, sdbus::Variant>;

// Bounds the constructor's wait for the daemon's address line.
constexpr std::chrono::seconds kStartTimeout{20};

}  // namespace

// ---------------------------------------------------------------- bus

CPrivateBus::CPrivateBus()
{
    // /tmp keeps the socket path short (unix sockets take about 100 bytes).
    char folder[] = "/tmp/ondara-bus-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; on failure m_address stays empty, so ok() is false and
    // error() says why.
    if (::mkdtemp(folder) == nullptr) {
        m_error = "no temporary folder";
        return;
    }
    m_folder = folder;
    const std::string config = m_folder + "/bus.conf";
    {
        // The stream is scoped so it is closed and flushed before the daemon reads the file.
        std::ofstream out(config);
        // A session-type bus on the socket "bus" in the folder, with EXTERNAL authentication and a
        // policy that lets any client send anywhere, eavesdrop and own any name, so the test can
        // own org.bluez.
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path="
            << m_folder
            << "/bus</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
    }

    int fds[2];
    // O_CLOEXEC keeps both ends from passing into the child; only the dup2 copy made in the child
    // survives exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_error = "no pipe";
        return;
    }
    // The child's copy of the write end, without close-on-exec.
    const int target = fds[1] == 3 ? 4 : 3;
    const std::string configArg = "--config-file=" + config;
    // --print-address=N makes the daemon write its address, ended by a newline, to descriptor N.
    const std::string printArg = "--print-address=" + std::to_string(target);
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(configArg.c_str()),
                    const_cast<char*>("--nofork"), const_cast<char*>(printArg.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, dup2 gives the write end a descriptor without close-on-exec. Were fds[1]
    // already equal to target, dup2 would do nothing and leave close-on-exec set, which is why
    // target is 3 or 4, whichever fds[1] is not.
    posix_spawn_file_actions_adddup2(&actions, fds[1], target);
    // The daemon's own messages go to a file of the folder (told on failure).
    const std::string daemonLog = m_folder + "/daemon.log";
    // Standard output goes to daemon.log; the next action copies it to standard error, so
    // descriptor 1 must be opened first.
    posix_spawn_file_actions_addopen(&actions, 1, daemonLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns an error number instead of setting errno; nonzero
    // means no child exists.
    const int spawned = ::posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv, environ);
    // The parent then closes its write end so that, once the daemon exits, read returns 0 rather
    // than waiting out the deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        m_error = "dbus-daemon does not start";
        return;
    }
    // Stored only after a successful spawn, so the destructor kills only a real child.
    m_pid = pid;

    // The address is one line; the wait for it is bounded.
    std::string line;
    // The deadline is fixed once; each poll is given only the time still left.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // The loop ends at a newline, at 4096 bytes, at the deadline, or on end of file or a read
    // error.
    while (line.find('\n') == std::string::npos && line.size() < 4096) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd fd = {fds[0], POLLIN, 0};
        // A timeout or an interrupted poll loops back to recompute the time left, and breaks once
        // it reaches zero.
        if (::poll(&fd, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[256];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        // 0 means the daemon closed its end, for example by exiting.
        if (got <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    const auto end = line.find('\n');
    // No newline, or an empty first line, counts as failure; the error carries up to 2000
    // characters of daemon.log.
    if (end == std::string::npos || end == 0) {
        std::ifstream in(daemonLog);
        std::string told((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        m_error = "dbus-daemon told no address: " + told.substr(0, 2000);
        return;
    }
    // Only the text before the first newline is kept; a nonempty address makes ok() true.
    m_address = line.substr(0, end);
}

CPrivateBus::~CPrivateBus()
{
    // SIGKILL followed by waitpid, so the child is reaped and leaves no zombie.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    // Removes the three files the constructor may have made, then the folder; rmdir succeeds only
    // once it is empty.
    if (!m_folder.empty()) {
        ::unlink((m_folder + "/bus.conf").c_str());
        ::unlink((m_folder + "/bus").c_str());
        ::unlink((m_folder + "/daemon.log").c_str());
        ::rmdir(m_folder.c_str());
    }
}

// ---------------------------------------------------------------- BlueZ

struct CBlueZStandIn::Device {
    // The sensor's address, name and rssi as given to the constructor.
    Sensor setup;
    std::string path;
    std::unique_ptr<sim::CSimulatedQuivoSensor> sensor;
    // Null until the first StartDiscovery exports the device; startDiscovery uses that to tell a
    // first advertisement from a later one.
    std::unique_ptr<sdbus::IObject> object;
    // service, data and write exist only while connected; disconnect resets them.
    std::unique_ptr<sdbus::IObject> service;
    std::unique_ptr<sdbus::IObject> data;
    std::unique_ptr<sdbus::IObject> write;
    // The exported RSSI, toggled between setup.rssi and one below it by each later discovery.
    std::int16_t rssi = 0;
    bool connected = false;
    bool resolved = false;
    bool notifying = false;
    // The last value sent; the data characteristic's Value getter returns it.
    std::vector<std::uint8_t> value;
    // Buffers the first write of a message split over two writes until it is whole.
    sim::CQuivoWriteJoiner joiner;
    // Written from the test thread and read on the event thread, hence atomic.
    std::atomic<bool> refusing{false};
    // Counts every WriteValue call, including refused and held ones.
    std::atomic<std::size_t> writes{0};
    // Writes kept unanswered, guarded by heldMutex.
    std::mutex heldMutex;
    std::condition_variable heldChanged;
    // While true, WriteValue keeps its result in held instead of answering.
    bool holding = false;
    // One-shot: the next WriteValue answers everything held with org.bluez.Error.Failed and clears
    // the flag.
    bool failHeld = false;
    std::vector<sdbus::Result<>> held;
};

// For example, AA:BB:CC:DD:EE:01 becomes /org/bluez/hci0/dev_AA_BB_CC_DD_EE_01.
std::string CBlueZStandIn::devicePath(const std::string& address)
{
    std::string path = std::string(kAdapterPath) + "/dev_" + address;
    for (char& c : path) {
        if (c == ':')
            c = '_';
    }
    return path;
}

CBlueZStandIn::CBlueZStandIn(const std::string& busAddress, std::vector<Sensor> sensors)
{
    // Connects to the private bus at the given address, not the user's own session bus.
    m_connection = sdbus::createSessionBusConnectionWithAddress(busAddress);
    m_root = sdbus::createObject(*m_connection, "/");
    // The object manager at "/" lets clients list objects and follow InterfacesAdded and
    // InterfacesRemoved signals.
    m_root->addObjectManager();

    m_adapter = sdbus::createObject(*m_connection, kAdapterPath);
    m_adapter->registerProperty("Address").onInterface(kAdapter).withGetter([] { return std::string("00:11:22:33:44:55"); });
    m_adapter->registerProperty("Powered").onInterface(kAdapter).withGetter([] { return true; });
    m_adapter->registerProperty("Discovering").onInterface(kAdapter).withGetter([this] { return m_discovering; });
    // The filter must hold Transport "le"; a missing or different value fails with
    // InvalidArguments.
    m_adapter->registerMethod("SetDiscoveryFilter").onInterface(kAdapter).implementedAs([](const Options& filter) {
        auto transport = filter.find("Transport");
        if (transport == filter.end() || transport->second.get<std::string>() != "le")
            throw sdbus::Error("org.bluez.Error.InvalidArguments", "the stand-in scans LE only");
    });
    m_adapter->registerMethod("StartDiscovery").onInterface(kAdapter).implementedAs([this] { startDiscovery(); });
    // Stopping when not discovering fails with org.bluez.Error.Failed.
    m_adapter->registerMethod("StopDiscovery").onInterface(kAdapter).implementedAs([this] {
        if (!m_discovering)
            throw sdbus::Error("org.bluez.Error.Failed", "No discovery started");
        m_discovering = false;
        m_adapter->emitPropertiesChangedSignal(kAdapter, {"Discovering"});
    });
    m_adapter->finishRegistration();

    // Each sensor gets its path, its rssi and a simulated sensor that sends packets of 20 bytes;
    // no D-Bus object exists until discovery.
    for (auto& setup : sensors) {
        auto device = std::make_unique<Device>();
        device->setup = setup;
        device->path = devicePath(setup.address);
        device->rssi = static_cast<std::int16_t>(setup.rssi);
        sim::CSimulatedQuivoSensor::Options options;
        options.delivery.packetSize = 20;
        device->sensor = std::make_unique<sim::CSimulatedQuivoSensor>(setup.setup, options);
        // The Device lives on the heap and is owned by m_devices, so this pointer stays valid as
        // the vector grows.
        Device* raw = device.get();
        device->sensor->setSink([this, raw](std::vector<std::uint8_t> packet) { sendValue(*raw, std::move(packet)); });
        m_devices.push_back(std::move(device));
    }

    // The name is requested only after the adapter is registered; from enterEventLoopAsync on,
    // handlers run on the connection's own thread.
    m_connection->requestName("org.bluez");
    m_connection->enterEventLoopAsync();
}

CBlueZStandIn::~CBlueZStandIn()
{
    // The loop is left first so no handler runs during teardown; clearing the sink keeps later
    // sensor packets from reaching objects being destroyed, and child objects go before the
    // adapter and root.
    m_connection->leaveEventLoop();
    for (auto& device : m_devices) {
        device->sensor->setSink({});
        device->write.reset();
        device->data.reset();
        device->service.reset();
        device->object.reset();
    }
    m_adapter.reset();
    m_root.reset();
}

// Only the first call sets Discovering and signals it; every call then adds unexported devices or,
// for exported ones, flips RSSI, for example -50 to -51 and back to -50.
void CBlueZStandIn::startDiscovery()
{
    if (!m_discovering) {
        m_discovering = true;
        m_adapter->emitPropertiesChangedSignal(kAdapter, {"Discovering"});
    }
    for (auto& device : m_devices) {
        if (!device->object) {
            addDevice(*device);
        } else {
            // A new advertisement, a little weaker or stronger.
            device->rssi = static_cast<std::int16_t>(device->rssi == device->setup.rssi ? device->setup.rssi - 1
                                                                                       : device->setup.rssi);
            device->object->emitPropertiesChangedSignal(kDevice, {"RSSI"});
        }
    }
}

void CBlueZStandIn::addDevice(Device& device)
{
    // Getters and methods capture this pointer, which stays valid as long as m_devices owns the
    // Device.
    Device* d = &device;
    auto& object = device.object;
    object = sdbus::createObject(*m_connection, device.path);
    object->registerProperty("Address").onInterface(kDevice).withGetter([d] { return d->setup.address; });
    object->registerProperty("Name").onInterface(kDevice).withGetter([d] { return d->setup.name; });
    object->registerProperty("Alias").onInterface(kDevice).withGetter([d] { return d->setup.name; });
    object->registerProperty("Adapter").onInterface(kDevice).withGetter([] { return sdbus::ObjectPath(kAdapterPath); });
    object->registerProperty("RSSI").onInterface(kDevice).withGetter([d] { return d->rssi; });
    object->registerProperty("Connected").onInterface(kDevice).withGetter([d] { return d->connected; });
    object->registerProperty("ServicesResolved").onInterface(kDevice).withGetter([d] { return d->resolved; });
    object->registerMethod("Connect").onInterface(kDevice).implementedAs([this, d] { connect(*d); });
    object->registerMethod("Disconnect").onInterface(kDevice).implementedAs([this, d] { disconnect(*d); });
    object->finishRegistration();
    object->emitInterfacesAddedSignal({kDevice});
}

void CBlueZStandIn::connect(Device& device)
{
    // Connecting an already connected device returns without change or signal.
    if (device.connected)
        return;
    Device* d = &device;
    device.connected = true;
    device.object->emitPropertiesChangedSignal(kDevice, {"Connected"});

    // Fixed paths: service000a under the device, with char000b and char000d under the service.
    const std::string servicePath = device.path + "/service000a";
    device.service = sdbus::createObject(*m_connection, servicePath);
    device.service->registerProperty("UUID").onInterface(kService).withGetter([] { return std::string(kQuivoService); });
    device.service->registerProperty("Device").onInterface(kService).withGetter([d] { return sdbus::ObjectPath(d->path); });
    device.service->registerProperty("Primary").onInterface(kService).withGetter([] { return true; });
    device.service->finishRegistration();
    device.service->emitInterfacesAddedSignal({kService});

    device.data = sdbus::createObject(*m_connection, servicePath + "/char000b");
    auto& data = *device.data;
    data.registerProperty("UUID").onInterface(kCharacteristic).withGetter([] { return std::string(kQuivoData); });
    data.registerProperty("Service").onInterface(kCharacteristic).withGetter([servicePath] { return sdbus::ObjectPath(servicePath); });
    data.registerProperty("Flags").onInterface(kCharacteristic).withGetter([] { return std::vector<std::string>{"notify"}; });
    data.registerProperty("Value").onInterface(kCharacteristic).withGetter([d] { return d->value; });
    data.registerProperty("Notifying").onInterface(kCharacteristic).withGetter([d] { return d->notifying; });
    // StartNotify and StopNotify signal Notifying only when it actually changes.
    data.registerMethod("StartNotify").onInterface(kCharacteristic).implementedAs([d] {
        if (d->notifying)
            return;
        d->notifying = true;
        d->data->emitPropertiesChangedSignal(kCharacteristic, {"Notifying"});
    });
    data.registerMethod("StopNotify").onInterface(kCharacteristic).implementedAs([d] {
        if (!d->notifying)
            return;
        d->notifying = false;
        d->data->emitPropertiesChangedSignal(kCharacteristic, {"Notifying"});
    });
    data.finishRegistration();
    data.emitInterfacesAddedSignal({kCharacteristic});

    device.write = sdbus::createObject(*m_connection, servicePath + "/char000d");
    auto& write = *device.write;
    write.registerProperty("UUID").onInterface(kCharacteristic).withGetter([] { return std::string(kQuivoWrite); });
    write.registerProperty("Service").onInterface(kCharacteristic).withGetter([servicePath] { return sdbus::ObjectPath(servicePath); });
    write.registerProperty("Flags").onInterface(kCharacteristic).withGetter([] { return std::vector<std::string>{"write"}; });
    write.registerProperty("Value").onInterface(kCharacteristic).withGetter([] { return std::vector<std::uint8_t>{}; });
    write.registerProperty("Notifying").onInterface(kCharacteristic).withGetter([] { return false; });
    // The handler takes the Result itself, so it can answer later or keep the call unanswered.
    write.registerMethod("WriteValue")
        .onInterface(kCharacteristic)
        .implementedAs([this, d](sdbus::Result<>&& result, const std::vector<std::uint8_t>& value,
                                 const Options& options) {
            // Counted before any check, so refused and held writes are counted too.
            ++d->writes;
            const sdbus::Error failed("org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e");
            {
                std::unique_lock<std::mutex> lock(d->heldMutex);
                // The held results are swapped out and answered with the lock released, and the
                // lock is taken again for the holding check; the current write then goes on
                // normally.
                if (d->failHeld) {
                    d->failHeld = false;
                    std::vector<sdbus::Result<>> earlier;
                    earlier.swap(d->held);
                    lock.unlock();
                    for (const auto& kept : earlier)
                        kept.returnError(failed);
                    lock.lock();
                }
                // A held write is kept unanswered; waitHeld waiters are woken after the lock is
                // released.
                if (d->holding) {
                    d->held.push_back(std::move(result));
                    lock.unlock();
                    d->heldChanged.notify_all();
                    return;
                }
            }
            try {
                // Checked in this order: a write of type "request", then connected, then refusing;
                // the first failure is the answer.
                auto type = options.find("type");
                if (type == options.end() || type->second.get<std::string>() != "request")
                    throw sdbus::Error("org.bluez.Error.NotSupported", "the stand-in writes with response only");
                if (!d->connected)
                    throw sdbus::Error("org.bluez.Error.NotConnected", "Not Connected");
                if (d->refusing)
                    throw failed;
                // The write EE EE sends a 600-byte value and then 01 02, both dropped unless
                // notifying.
                if (value == std::vector<std::uint8_t>{0xEE, 0xEE}) {
                    sendValue(*d, std::vector<std::uint8_t>(600, 0x55));
                    sendValue(*d, {0x01, 0x02});
                } else {
                    // The disconnect message's end of the link is left to the host.
                    bool disconnect = false;
                    // The joiner returns each message once whole, possibly none for the first half
                    // of a split message; the disconnect flag it sets is not used here.
                    for (const auto& transfer : d->joiner.add(value.data(), value.size(), disconnect))
                        d->sensor->onHostBytes(transfer.data(), transfer.size());
                }
            } catch (const sdbus::Error& e) {
                result.returnError(e);
                return;
            }
            result.returnResults();
        });
    write.finishRegistration();
    write.emitInterfacesAddedSignal({kCharacteristic});

    // ServicesResolved is set last, once the service and both characteristics are exported.
    device.resolved = true;
    device.object->emitPropertiesChangedSignal(kDevice, {"ServicesResolved"});
}

void CBlueZStandIn::disconnect(Device& device)
{
    // Disconnecting a device that is not connected fails with NotConnected.
    if (!device.connected)
        throw sdbus::Error("org.bluez.Error.NotConnected", "Not Connected");
    device.resolved = false;
    device.object->emitPropertiesChangedSignal(kDevice, {"ServicesResolved"});
    device.notifying = false;
    // A half-joined message is dropped, so a new connection starts with an empty joiner.
    device.joiner.clear();
    // The characteristics are removed before their service; the device object stays exported so it
    // can connect again.
    for (auto* object : {&device.write, &device.data}) {
        (*object)->emitInterfacesRemovedSignal({kCharacteristic});
        object->reset();
    }
    device.service->emitInterfacesRemovedSignal({kService});
    device.service.reset();
    device.connected = false;
    device.object->emitPropertiesChangedSignal(kDevice, {"Connected"});
}

// Linear search returning the first matching device, or nullptr for an unknown address.
CBlueZStandIn::Device* CBlueZStandIn::find(const std::string& address) const
{
    for (const auto& device : m_devices)
        if (device->setup.address == address)
            return device.get();
    return nullptr;
}

bool CBlueZStandIn::refuseWrites(const std::string& address, bool refuse)
{
    Device* device = find(address);
    // refusing is atomic, so no lock is taken.
    if (device)
        device->refusing = refuse;
    return device != nullptr;
}

bool CBlueZStandIn::holdWrites(const std::string& address, bool hold)
{
    Device* device = find(address);
    if (!device)
        return false;
    // Set under heldMutex because WriteValue reads holding under the same lock.
    std::lock_guard<std::mutex> lock(device->heldMutex);
    device->holding = hold;
    return true;
}

bool CBlueZStandIn::failHeldWrites(const std::string& address)
{
    Device* device = find(address);
    if (!device)
        return false;
    std::lock_guard<std::mutex> lock(device->heldMutex);
    // Takes effect only at the next WriteValue, not at once.
    device->failHeld = true;
    return true;
}

bool CBlueZStandIn::waitHeld(const std::string& address, std::size_t count)
{
    Device* device = find(address);
    if (!device)
        return false;
    std::unique_lock<std::mutex> lock(device->heldMutex);
    // Waits up to one minute and is true once at least count results are held; held is emptied
    // only when failHeld drains it.
    return device->heldChanged.wait_for(lock, std::chrono::minutes(1), [&] { return device->held.size() >= count; });
}

std::size_t CBlueZStandIn::writeCount(const std::string& address) const
{
    const Device* device = find(address);
    // Returns 0 for an unknown address.
    return device ? device->writes.load() : 0;
}

std::vector<sim::CSimulatedQuivoSensor::Command> CBlueZStandIn::commands(const std::string& address) const
{
    for (const auto& device : m_devices) {
        if (device->setup.address == address)
            return device->sensor->commands();
    }
    return {};
}

void CBlueZStandIn::sendValue(Device& device, std::vector<std::uint8_t> value)
{
    // Values are dropped while not notifying or after the data characteristic is gone; each one
    // replaces Value whole and is signalled as a Value change.
    if (!device.notifying || !device.data)
        return;
    device.value = std::move(value);
    device.data->emitPropertiesChangedSignal(kCharacteristic, {"Value"});
}

}  // namespace standin
