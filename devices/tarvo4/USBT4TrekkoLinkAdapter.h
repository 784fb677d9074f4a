#pragma once

#include "core/SdCardAdapter.h"
#include "devices/tarvo4/USBT4Adapter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace core {

// The data logger on USB: a Tarvo4 interface with a battery and a memory
// card. It locks and unlocks the interface with frames of its own, reads
// calibration one parameter at a time, and offers the card's files.
//
// Card operations hold the I/O lock for their whole exchange and mark it
// with mode 4, so device lists leave the interface alone meanwhile.
class CUSBT4TrekkoLinkAdapter : public CUSBT4Adapter, public ISdCardAdapter {
public:
    // Longest file name accepted for a load request, extension included.
    static constexpr std::size_t kMaxFileNameLength = 64;
    // Most bytes a load collects, whatever the card sends.
    static constexpr std::size_t kMaxLoadBytes = 32u << 20;
    // Most bytes a listing reads.
    static constexpr int kMaxListBytes = 1 << 20;
    // Longest wait of a card request for the link, which a load holds for
    // its whole transfer.
    static constexpr std::chrono::seconds kCardLockWait{1};

    CUSBT4TrekkoLinkAdapter();
    explicit CUSBT4TrekkoLinkAdapter(std::unique_ptr<IFTDIWrapper> transport,
                                     AdapterTiming timing = AdapterTiming::real());

    // As every Tarvo4 interface, then a stop frame in case the logger still
    // records from before.
    void open() override;
    // Sends the lock frame, then stores the flag.
    void setLocked(bool locked) override;
    // Every tenth poll of an idle interface: the 6th checks the card, the
    // 10th reads the battery; both answer -1 without values.
    int getSingleValues(int port, int count, int* values) override;
    void getSensorCalibrationParameters(CT4Channel* channel, int port, int channelNumber) override;
    // Slow recordings (below 10 Hz) decode nothing on their first call.
    void parseReceived(int channelCount) override;

    // The lock handshake: 0x50 locks, 0x53 unlocks; retried while the
    // interface answers otherwise, then given up.
    void sendLockMode(bool locked);
    int checkSdCard() override;
    std::vector<SdCardFile> listSdCardFiles();
    // A load of one file, as one begun now.
    std::string loadSdCardFile(const std::string& name, int size, const std::string& progressId);
    // One file of the load begun with the ticket; "abort" before anything is
    // sent when the load was aborted already.
    std::string loadSdCardFile(const std::string& name, int size, const std::string& progressId, LoadTicket load);
    void abortSdCardLoad() { ++m_aborts; }
    // Stores the level in percent and reports it; 0 when the read fails.
    void readBatteryLevel();
    int getBatteryLevel() const;

    std::vector<SdCardFile> getFileNames() override { return listSdCardFiles(); }
    LoadTicket beginLoadFiles() override { return m_aborts; }
    using ISdCardAdapter::loadFile;
    std::string loadFile(const std::string& name, int size, const std::string& progressId, LoadTicket load) override
    {
        return loadSdCardFile(name, size, progressId, load);
    }
    void abortLoadFiles() override { abortSdCardLoad(); }

    // The request frame of a load: 7D, length, 56, FF, FE, the name without
    // its last four characters, 7E. Empty when the name is not one a card
    // holds (5 to kMaxFileNameLength letters, digits, '.', '_' or '-').
    static std::vector<std::uint8_t> buildLoadRequest(const std::string& name);
    // The entries of a listing: "name(size)" each followed by two bytes;
    // inside the brackets a blank skips itself and five more bytes. Entries
    // whose size is not a number are left out.
    static std::vector<SdCardFile> parseFileList(const std::uint8_t* bytes, std::size_t length);
    // Whether a card-check answer says the card is usable: anything but the
    // 7-byte refusal 7D xx 52 xx 02 07 7E.
    static int cardStateOf(const std::uint8_t* bytes, int length);

private:
    // Takes the link for a card request, waiting at most kCardLockWait.
    bool lockForCard(std::unique_lock<std::timed_mutex>& io);
    // Reports the card state with the action "sdcard" or "sdcarderror".
    void reportCard(const char* action);
    // The bytes waiting now, at most limit.
    std::vector<std::uint8_t> readWaiting(int limit);

    std::atomic<int> m_valueCalls{0};
    std::atomic<int> m_cardState{0};
    // Aborts asked for so far: a load is aborted once the count has moved
    // past the one its ticket took.
    std::atomic<LoadTicket> m_aborts{0};
};

}  // namespace core
