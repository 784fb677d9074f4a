#pragma once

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
    // The file's text, "abort" when the load was aborted, or the empty text
    // when the card or the name is not usable.
    virtual std::string loadFile(const std::string& name, int size, const std::string& progressId) = 0;
    // Ends a load running on another thread; it answers "abort".
    virtual void abortLoadFiles() = 0;
};

}  // namespace core
