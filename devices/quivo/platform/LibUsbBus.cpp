// The platform bus on libusb-1.0, with a context of its own.
#include "devices/quivo/platform/QuivoUsbBus.h"

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <mutex>
#include <sys/time.h>

namespace qusb {
namespace {

// The bus's libusb context: it ends with the last device, handle or transfer
// made in it, so none of them outlives it.
class Context {
public:
    explicit Context(libusb_context* context) : m_context(context) {}
    ~Context() { libusb_exit(m_context); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    libusb_context* get() const { return m_context; }

private:
    libusb_context* const m_context;
};
using ContextPtr = std::shared_ptr<Context>;

class LibUsbDevice : public Device {
public:
    LibUsbDevice(ContextPtr context, libusb_device* device)
        : m_context(std::move(context)), m_device(libusb_ref_device(device))
    {
    }
    ~LibUsbDevice() override { libusb_unref_device(m_device); }
    libusb_device* get() const { return m_device; }

private:
    const ContextPtr m_context;
    libusb_device* const m_device;
};

// Closed for new calls by Bus::close; the platform handle itself closes with
// the last holder, so that a call or transfer still running on it ends first.
class LibUsbHandle : public Handle {
public:
    LibUsbHandle(ContextPtr context, libusb_device_handle* handle) : m_context(std::move(context)), m_handle(handle) {}
    ~LibUsbHandle() override { libusb_close(m_handle); }
    libusb_device_handle* get() const { return m_closed ? nullptr : m_handle; }
    void close() { m_closed = true; }

private:
    const ContextPtr m_context;
    libusb_device_handle* const m_handle;
    std::atomic<bool> m_closed{false};
};

libusb_device* deviceOf(const DevicePtr& device)
{
    auto* own = dynamic_cast<LibUsbDevice*>(device.get());
    return own ? own->get() : nullptr;
}

libusb_device_handle* handleOf(const HandlePtr& handle)
{
    auto* own = dynamic_cast<LibUsbHandle*>(handle.get());
    return own ? own->get() : nullptr;
}

TransferStatus statusOf(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return TransferStatus::kCompleted;
    case LIBUSB_TRANSFER_TIMED_OUT: return TransferStatus::kTimedOut;
    case LIBUSB_TRANSFER_CANCELLED: return TransferStatus::kCancelled;
    case LIBUSB_TRANSFER_STALL: return TransferStatus::kStall;
    case LIBUSB_TRANSFER_NO_DEVICE: return TransferStatus::kNoDevice;
    case LIBUSB_TRANSFER_OVERFLOW: return TransferStatus::kOverflow;
    default: return TransferStatus::kError;
    }
}

// Freed only while idle: its owner cancels it and waits for the completion.
class LibUsbTransfer : public Transfer {
public:
    LibUsbTransfer(HandlePtr handle, std::uint8_t endpoint, int bufferSize, Completion completion)
        : m_handle(std::move(handle)), m_buffer(static_cast<std::size_t>(bufferSize)),
          m_completion(std::move(completion)), m_transfer(libusb_alloc_transfer(0))
    {
        if (m_transfer)
            libusb_fill_bulk_transfer(m_transfer, handleOf(m_handle), endpoint, m_buffer.data(), bufferSize,
                                      &LibUsbTransfer::onDone, this, 0);
    }
    ~LibUsbTransfer() override
    {
        if (m_transfer)
            libusb_free_transfer(m_transfer);
    }
    int submit() override
    {
        if (!m_transfer || !handleOf(m_handle))
            return kErrorNoDevice;
        return libusb_submit_transfer(m_transfer);
    }
    int cancel() override { return m_transfer ? libusb_cancel_transfer(m_transfer) : kErrorNotFound; }

private:
    static void LIBUSB_CALL onDone(libusb_transfer* transfer)
    {
        // A copy: the completion may let the last owner of the transfer go.
        const Completion completion = static_cast<LibUsbTransfer*>(transfer->user_data)->m_completion;
        if (completion)
            completion(statusOf(transfer->status), transfer->buffer, transfer->actual_length);
    }

    const HandlePtr m_handle;  // kept while the transfer may use it
    std::vector<std::uint8_t> m_buffer;
    const Completion m_completion;
    libusb_transfer* const m_transfer;
};

class LibUsbBus : public Bus {
public:
    int init() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_context)
            return kSuccess;
        libusb_context* context = nullptr;
        const int result = libusb_init(&context);
        if (result == LIBUSB_SUCCESS)
            m_context = std::make_shared<Context>(context);
        return result;
    }
    // The context ends once nothing made in it is held any more.
    void exit() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_context.reset();
    }

    int listDevices(std::vector<DevicePtr>& devices) override
    {
        devices.clear();
        const ContextPtr context = current();
        if (!context)
            return kErrorOther;
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context->get(), &list);
        if (count < 0)
            return static_cast<int>(count);
        for (ssize_t i = 0; i < count; ++i)
            devices.push_back(std::make_shared<LibUsbDevice>(context, list[i]));
        libusb_free_device_list(list, 1);
        return kSuccess;
    }

    int deviceInfo(const DevicePtr& device, DeviceInfo& info) override
    {
        libusb_device* own = deviceOf(device);
        if (!own)
            return kErrorInvalidParam;
        libusb_device_descriptor descriptor{};
        const int result = libusb_get_device_descriptor(own, &descriptor);
        if (result != LIBUSB_SUCCESS)
            return result;
        info.vendor = descriptor.idVendor;
        info.product = descriptor.idProduct;
        info.bus = libusb_get_bus_number(own);
        info.port = libusb_get_port_number(own);
        info.address = libusb_get_device_address(own);
        return kSuccess;
    }

    int configuration(const DevicePtr& device, std::vector<Interface>& interfaces) override
    {
        interfaces.clear();
        libusb_device* own = deviceOf(device);
        if (!own)
            return kErrorInvalidParam;
        libusb_config_descriptor* config = nullptr;
        const int result = libusb_get_config_descriptor(own, 0, &config);
        if (result != LIBUSB_SUCCESS)
            return result;
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            if (interface.num_altsetting < 1)
                continue;
            const libusb_interface_descriptor& setting = interface.altsetting[0];
            Interface entry;
            entry.number = setting.bInterfaceNumber;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                entry.endpoints.push_back(
                    {endpoint.bEndpointAddress, static_cast<EndpointType>(endpoint.bmAttributes & 3)});
            }
            interfaces.push_back(std::move(entry));
        }
        libusb_free_config_descriptor(config);
        return kSuccess;
    }

    int open(const DevicePtr& device, HandlePtr& handle) override
    {
        libusb_device* own = deviceOf(device);
        if (!own)
            return kErrorInvalidParam;
        const ContextPtr context = current();
        if (!context)
            return kErrorOther;
        libusb_device_handle* opened = nullptr;
        const int result = libusb_open(own, &opened);
        if (result != LIBUSB_SUCCESS)
            return result;
        handle = std::make_shared<LibUsbHandle>(context, opened);
        return kSuccess;
    }
    void close(const HandlePtr& handle) override
    {
        if (auto* own = dynamic_cast<LibUsbHandle*>(handle.get()))
            own->close();
    }
    int claimInterface(const HandlePtr& handle, int number) override
    {
        auto* own = handleOf(handle);
        return own ? libusb_claim_interface(own, number) : kErrorNoDevice;
    }
    int releaseInterface(const HandlePtr& handle, int number) override
    {
        auto* own = handleOf(handle);
        return own ? libusb_release_interface(own, number) : kErrorNoDevice;
    }
    int resetDevice(const HandlePtr& handle) override
    {
        auto* own = handleOf(handle);
        return own ? libusb_reset_device(own) : kErrorNoDevice;
    }
    int controlTransfer(const HandlePtr& handle, std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, unsigned timeoutMs) override
    {
        auto* own = handleOf(handle);
        if (!own)
            return kErrorNoDevice;
        const int result = libusb_control_transfer(own, requestType, request, value, index, nullptr, 0, timeoutMs);
        return result < 0 ? result : kSuccess;
    }
    int bulkTransfer(const HandlePtr& handle, std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred,
                     unsigned timeoutMs) override
    {
        transferred = 0;
        auto* own = handleOf(handle);
        return own ? libusb_bulk_transfer(own, endpoint, data, length, &transferred, timeoutMs) : kErrorNoDevice;
    }

    TransferPtr makeBulkInTransfer(const HandlePtr& handle, std::uint8_t endpoint, int bufferSize,
                                   Transfer::Completion completion) override
    {
        return std::make_shared<LibUsbTransfer>(handle, endpoint, bufferSize, std::move(completion));
    }
    int handleEvents(unsigned timeoutMs) override
    {
        const ContextPtr context = current();
        if (!context)
            return kErrorOther;
        timeval timeout{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>(timeoutMs % 1000 * 1000)};
        return libusb_handle_events_timeout_completed(context->get(), &timeout, nullptr);
    }
    void interruptEvents() override
    {
        if (const ContextPtr context = current())
            libusb_interrupt_event_handler(context->get());
    }

    // The engine registers the process's hot-plug callback; its notice
    // reaches the Quivo controller through the USB devices manager.
    bool setHotplugHandler(std::function<void()>) override { return false; }

private:
    ContextPtr current() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_context;
    }

    mutable std::mutex m_mutex;
    ContextPtr m_context;  // guarded by m_mutex
};

}  // namespace

std::shared_ptr<Bus> createLibUsbBus()
{
    return std::make_shared<LibUsbBus>();
}

}  // namespace qusb
