#include "devices/tarvo4/platform/SimulatedControl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

namespace sim {

namespace {

constexpr const char* kPrefix = "Simulated control: ";

// The line as the console shows it: control characters become "?".
std::string shown(const std::string& line) {
    std::string text = line;
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

void closeIfOpen(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace

void CControlLines::feed(const char* data, std::size_t size, const std::function<void(const std::string&)>& line,
                         const std::function<void()>& tooLong) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '\n') {
            if (!m_dropping) line(m_partial);
            m_partial.clear();
            m_dropping = false;
        } else if (!m_dropping) {
            if (m_partial.size() < kLimit) {
                m_partial += c;
            } else {
                m_partial.clear();
                m_dropping = true;
                tooLong();
            }
        }
    }
}

ControlResult applyControlLine(CSimulatedBus& bus, const std::string& line, const OtherDevices& others) {
    std::istringstream words(line);
    std::vector<std::string> parts;
    for (std::string word; words >> word && parts.size() <= 2;) parts.push_back(word);
    ControlResult result;
    if (parts.empty()) return result;
    if (parts.size() != 2 || (parts[0] != "unplug" && parts[0] != "plug")) {
        result.complaint = "ignoring \"" + shown(line) + "\": expected \"unplug <serial>\" or \"plug <serial>\"";
        return result;
    }
    auto device = bus.find(parts[1]);
    if (!device && others && others(parts[1], parts[0] == "plug")) {
        result.applied = true;
        return result;
    }
    if (!device) {
        result.complaint = "ignoring \"" + shown(line) + "\": no simulated interface has the serial \"" +
                           shown(parts[1]) + "\"";
        return result;
    }
    if (parts[0] == "unplug")
        device->unplug();
    else
        device->plug();
    result.applied = true;
    return result;
}

std::unique_ptr<CSimulatedControl> CSimulatedControl::start(const std::string& path,
                                                            std::shared_ptr<CSimulatedBus> bus,
                                                            std::function<void()> changed, OtherDevices others) {
    const auto refuse = [&](const std::string& why) {
        std::cout << "Simulated control not started: " << why << std::endl;
        return nullptr;
    };
    if (path.empty()) return refuse("no path given");
    if (!bus) return refuse("there is no simulated bus");

    bool made = false;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno != ENOENT) return refuse("\"" + path + "\": " + std::strerror(errno));
        if (::mkfifo(path.c_str(), 0600) == 0)
            made = true;
        else if (errno != EEXIST)
            return refuse("cannot make the FIFO \"" + path + "\": " + std::strerror(errno));
    } else if (!S_ISFIFO(status.st_mode)) {
        return refuse("\"" + path + "\" exists and is not a FIFO; remove it or name another path");
    }

    // A FIFO made here goes again when the control cannot start.
    const auto fail = [&](const std::string& why) {
        if (made) ::unlink(path.c_str());
        return refuse(why);
    };
    // Opened without blocking: no writer needs to be there yet.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) return fail("cannot open \"" + path + "\": " + std::strerror(errno));
    const int keeper = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    std::string problem = keeper < 0 ? "cannot open \"" + path + "\": " + std::strerror(errno) : "";
    // Both ends must be that one FIFO, whatever took the path meanwhile.
    struct stat readEnd {}, writeEnd {};
    const bool replaced = keeper >= 0 && !(::fstat(reader, &readEnd) == 0 && ::fstat(keeper, &writeEnd) == 0 &&
                                           S_ISFIFO(readEnd.st_mode) && readEnd.st_dev == writeEnd.st_dev &&
                                           readEnd.st_ino == writeEnd.st_ino);
    if (replaced) problem = "\"" + path + "\" is not a FIFO; remove it or name another path";
    int wake[2] = {-1, -1};
    if (problem.empty() && ::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0)
        problem = std::string("no wake pipe: ") + std::strerror(errno);
    if (!problem.empty()) {
        closeIfOpen(keeper);
        ::close(reader);
        // What took the path is not ours to remove.
        return replaced ? refuse(problem) : fail(problem);
    }
    std::cout << kPrefix << "reading \"unplug <serial>\" and \"plug <serial>\" lines from " << path << std::endl;
    return std::unique_ptr<CSimulatedControl>(
        new CSimulatedControl(path, made, reader, keeper, wake[0], wake[1], std::move(bus), std::move(changed),
                              std::move(others)));
}

CSimulatedControl::CSimulatedControl(std::string path, bool made, int reader, int keeper, int wakeRead,
                                     int wakeWrite, std::shared_ptr<CSimulatedBus> bus,
                                     std::function<void()> changed, OtherDevices others)
    : m_path(std::move(path)),
      m_made(made),
      m_reader(reader),
      m_keeper(keeper),
      m_wakeRead(wakeRead),
      m_wakeWrite(wakeWrite),
      m_bus(std::move(bus)),
      m_changed(std::move(changed)),
      m_others(std::move(others)),
      m_thread(&CSimulatedControl::run, this) {}

CSimulatedControl::~CSimulatedControl() {
    m_stop = true;
    const char wake = 1;
    [[maybe_unused]] const auto written = ::write(m_wakeWrite, &wake, 1);
    m_thread.join();
    for (int fd : {m_reader, m_keeper, m_wakeRead, m_wakeWrite}) ::close(fd);
    if (m_made) ::unlink(m_path.c_str());
}

void CSimulatedControl::run() {
    CControlLines lines;
    const auto onLine = [this](const std::string& line) { apply(line); };
    const auto onTooLong = [] {
        std::cout << kPrefix << "ignoring a line longer than " << CControlLines::kLimit << " characters"
                  << std::endl;
    };
    char buffer[4096];
    while (!m_stop) {
        pollfd fds[2] = {{m_reader, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
        // The wake pipe ends the wait at once; the time-out only bounds it.
        const int ready = ::poll(fds, 2, 1000);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::cout << kPrefix << "stopped: " << std::strerror(errno) << std::endl;
            return;
        }
        if (m_stop || fds[1].revents != 0) return;
        // With a writer of our own open the FIFO never hangs up; should it, reading stops.
        if ((fds[0].revents & (POLLERR | POLLNVAL)) || (fds[0].revents & (POLLHUP | POLLIN)) == POLLHUP) {
            std::cout << kPrefix << "stopped: " << m_path << " failed" << std::endl;
            return;
        }
        if (!(fds[0].revents & POLLIN)) continue;
        const ssize_t got = ::read(m_reader, buffer, sizeof buffer);
        if (got > 0) lines.feed(buffer, static_cast<std::size_t>(got), onLine, onTooLong);
    }
}

void CSimulatedControl::apply(const std::string& line) {
    const auto result = applyControlLine(*m_bus, line, m_others);
    if (!result.complaint.empty()) std::cout << kPrefix << result.complaint << std::endl;
    if (result.applied && m_changed) m_changed();
}

}  // namespace sim
