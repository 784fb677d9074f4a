#include "devices/tarvo4/platform/SimulatedTrekkoLink.h"

#include "devices/tarvo4/platform/SimulatedKinds.h"
#include "devices/tarvo4/platform/SimulatedTarvo4.h"

#include <map>
#include <mutex>
#include <set>

namespace sim {
namespace {

constexpr int kBatteryParameter = 16;
constexpr std::uint32_t kBatteryRaw = 200;  // about 78 %

// Serials of the loggers whose card is out, and of those whose card is slow.
std::mutex g_cardsMutex;
std::set<std::string> g_cardsOut;
std::set<std::string> g_cardsSlow;
std::map<std::string, std::function<void(int)>> g_cardCheckHooks;

bool cardInserted(const std::string& serial)
{
    std::lock_guard lock(g_cardsMutex);
    return g_cardsOut.count(serial) == 0;
}

bool cardSlow(const std::string& serial)
{
    std::lock_guard lock(g_cardsMutex);
    return g_cardsSlow.count(serial) != 0;
}

std::function<void(int)> cardCheckHook(const std::string& serial)
{
    std::lock_guard lock(g_cardsMutex);
    const auto found = g_cardCheckHooks.find(serial);
    return found != g_cardCheckHooks.end() ? found->second : nullptr;
}

// The data logger: lock frames, battery parameter, card check and listing,
// file loads.
class CTrekkoLinkProtocol : public CKindProtocol {
public:
    explicit CTrekkoLinkProtocol(std::string serial) : m_serial(std::move(serial)) {}

    void addParameters(std::map<int, std::uint32_t>& values, std::map<int, int>& sizes) const override
    {
        values[kBatteryParameter] = kBatteryRaw;
        sizes[kBatteryParameter] = 1;
    }

    bool plausible(int code, int length) const override
    {
        switch (code) {
        case 0x50:
        case 0x53:
        case 0x54: return length == 3;
        case 0x56: return length >= 4;
        default: return false;
        }
    }

    bool handle(const std::uint8_t* frame, int length, std::vector<std::uint8_t>& out,
                std::uint32_t& recorded) override
    {
        recorded = 0;
        switch (frame[2]) {
        case 0x50:
        case 0x53: out = {0x7D, 0x03, 0x51, 0x00, 0x00, 0x7E}; return true;
        case 0x54:
            if (const auto hook = cardCheckHook(m_serial))
                hook(m_loadsServed);
            if (!cardInserted(m_serial)) {
                out = {0x7D, 0x04, 0x52, 0x00, 0x02, 0x07, 0x7E};
                return true;
            }
            for (const CardFile& file : simulatedCardFiles()) {
                const std::string entry = file.name + "(" + std::to_string(file.content.size()) + " bytes)\r\n";
                out.insert(out.end(), entry.begin(), entry.end());
            }
            return true;
        case 0x56: {
            // 7D, length, 56, FF, FE, the name without its extension, 7E.
            const std::string stem(frame + 5, frame + length + 2);
            recorded = static_cast<std::uint32_t>(stem.size());
            if (!cardInserted(m_serial))
                return true;
            ++m_loadsServed;
            for (const CardFile& file : simulatedCardFiles())
                if (file.name.size() > 4 && file.name.compare(0, file.name.size() - 4, stem) == 0)
                    m_transfer.assign(file.content.begin(), file.content.end());
            produce(out);
            return true;
        }
        default: return false;
        }
    }

    void produce(std::vector<std::uint8_t>& out) override
    {
        if (m_transfer.empty())
            return;
        const std::size_t n = cardSlow(m_serial) ? 1 : m_transfer.size();
        out.insert(out.end(), m_transfer.begin(), m_transfer.begin() + static_cast<std::ptrdiff_t>(n));
        m_transfer.erase(m_transfer.begin(), m_transfer.begin() + static_cast<std::ptrdiff_t>(n));
    }

private:
    const std::string m_serial;
    std::vector<std::uint8_t> m_transfer;  // the rest of the file being loaded
    int m_loadsServed = 0;
};

std::string rows(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::to_string(i % 7) + ",25\t" + std::to_string(i % 3) + ",5\t9,81\r\n";
    return text;
}

}  // namespace

const std::vector<CardFile>& simulatedCardFiles()
{
    static const std::vector<CardFile> files = [] {
        const std::string header = "Trekko-Link\r\n10:15:00\r\n0\t100\t0\t3\r\n\r\nax\tay\taz\r\n"
                                   "m/s^2\tm/s^2\tm/s^2\r\n0\t0\t0\t0\t0\t0\r\n$\r\n";
        return std::vector<CardFile>{{"230125.KVI", header + rows(5)}, {"230126.KVI", header + rows(400)}};
    }();
    return files;
}

void setCardInserted(const std::string& serial, bool inserted)
{
    std::lock_guard lock(g_cardsMutex);
    if (inserted)
        g_cardsOut.erase(serial);
    else
        g_cardsOut.insert(serial);
}

void setCardSlow(const std::string& serial, bool slow)
{
    std::lock_guard lock(g_cardsMutex);
    if (slow)
        g_cardsSlow.insert(serial);
    else
        g_cardsSlow.erase(serial);
}

void setCardCheckHook(const std::string& serial, std::function<void(int loadsServed)> hook)
{
    std::lock_guard lock(g_cardsMutex);
    if (hook)
        g_cardCheckHooks[serial] = std::move(hook);
    else
        g_cardCheckHooks.erase(serial);
}

std::unique_ptr<CKindProtocol> trekkoLinkProtocol(const InterfaceSetup& setup)
{
    if (setup.productName.rfind("Tarvo4 Trekko-Link", 0) == 0)
        return std::make_unique<CTrekkoLinkProtocol>(setup.serial);
    return nullptr;
}

}  // namespace sim
