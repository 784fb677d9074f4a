/*
 * Passes each send of one connection to the WebSocket endpoint with the connection's handle,
 * catching every exception so a failed send only prints a line to standard output. Messages travel
 * as their stored binary frame, and the live sends pass true for such a frame and false for plain
 * text.
 */
#include "session/Connection.h"

#include "session/FrontendMessage.h"

#include <iostream>

namespace {

void reportSendFailure()
{
    std::cout << "tried to send but exception was caught: " << std::endl;
}

}  // namespace

CConnection::CConnection(ConnectionHandle handle, IWebSocketEndpoint* endpoint)
    : m_handle(std::move(handle)), m_endpoint(endpoint)
{
}

void CConnection::sendText(const std::string& text)
{
    try {
        m_endpoint->sendText(m_handle, text);
    } catch (...) {
        reportSendFailure();
    }
}

void CConnection::sendMessage(const CFrontendMessage& message)
{
    try {
        // The frame is sent as stored, so setCallbackId alone does not change what goes out.
        m_endpoint->sendBinary(m_handle, message.frame());
    } catch (...) {
        reportSendFailure();
    }
}

void CConnection::sendLiveText(const std::string& text)
{
    try {
        m_endpoint->sendLive(m_handle, text, false);
    } catch (...) {
        reportSendFailure();
    }
}

void CConnection::sendLiveMessage(const CFrontendMessage& message)
{
    try {
        m_endpoint->sendLive(m_handle, message.frame(), true);
    } catch (...) {
        reportSendFailure();
    }
}
