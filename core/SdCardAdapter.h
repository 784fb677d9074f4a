#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace core {

// One file on an interface's memory card.
struct SdCardFile {
    std::string name;
    int size = 0;
};

// An adapter whose interface keeps recordings as files on a memory card.
class ISdCardAdapter {
public:
    virtual ~ISdCardAdapter() = default;
    // 1 when the card answered its check, 0 otherwise; the state also goes to
    // the listener.
    virtual int checkSdCard() = 0;
    // The card's files; empty on failure.
    virtual std::vector<SdCardFile> getFileNames() = 0;
    // Marks the start of a load of one or more files: an abort from now on
    // ends that load, also between two of its files.
    using LoadTicket = std::uint64_t;
    virtual LoadTicket beginLoadFiles() = 0;
    // One file of the load begun with the ticket: its text, "abort" when the
    // load was aborted since it began, or the empty text when the card or the
    // name is not usable.
    virtual std::string loadFile(const std::string& name, int size, const std::string& progressId,
                                 LoadTicket load) = 0;
    // A load of this one file.
    std::string loadFile(const std::string& name, int size, const std::string& progressId)
    {
        return loadFile(name, size, progressId, beginLoadFiles());
    }
    // Ends the loads begun so far, running on other threads or not; they
    // answer "abort".
    virtual void abortLoadFiles() = 0;
};

}  // namespace core
