#pragma once

#include <array>
#include <string>

// Section and key names of the configuration file, shared by every part of
// the engine that reads or writes it.
namespace zelvo {

inline const std::string kDatasharing = "Datasharing";
inline const std::string kUdpPort = "UDP_Port";
inline const std::string kTcpPort = "TCP_Port";
inline const std::string kActive = "active";
inline const std::string kMaxFileSize = "maxFileSize";
// The TCP port data sharing listens on and announces; read only, never
// written among the defaults.
inline const std::string kDatasharingPort = "port";
inline const std::string kMaxSessions = "maxSessions";
inline const std::string kMaxClientsSessions = "maxClientsSessions";
inline const std::string kCommunication = "Communication";
inline const std::string kWebSocketPort = "webSocketPort";
inline const std::string kFrontendColor = "frontendcolor";
// The experiment server: its base URL and the update resource's URL; empty
// (or missing) means none, and no request goes out.
inline const std::string kExperimentServer = "ExperimentServer";
inline const std::string kExperimentServerUrl = "url";
inline const std::string kUpdateUrl = "updateurl";
// The experiment client's answer caps in KiB: every answer but the files of
// an experiment, and those files.
inline const std::string kMaxAnswerKb = "maxanswerkb";
inline const std::string kMaxFilesAnswerKb = "maxfilesanswerkb";
inline const std::string kColorPair = "colorpair";
inline const std::string kColorName = "colorname";
inline const std::string kColorValue = "colorvalue";

// Extra web origins (comma separated) allowed to open a WebSocket besides
// local and same-host pages.
inline const std::string kAllowedOrigins = "allowedOrigins";
// 0 refuses WebSocket handshakes with the Origin "null" also from this
// computer; missing or any other value accepts them from this computer only.
inline const std::string kAllowNullOriginFromLocalhost = "allowNullOriginFromLocalhost";

inline const std::string kEmpty;
inline const std::string kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::array<int, 4> kReservedIds = {0, 7, 8, 13};

}  // namespace zelvo
