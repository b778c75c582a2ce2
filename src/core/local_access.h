// The rules for services meant for this machine only: the agent's local API and page, and the
// control plane's admin pages. Neither has a login, so both refuse what a foreign web page can
// make a browser send.
#pragma once

#include <string_view>

#include "platform/http_client.h"

namespace tessary {

// Whether a Host header names the service by "localhost" or an IP literal (IPv4 dotted quad or
// bracketed IPv6), optionally followed by ':' and a port of digits only. Any other name is
// refused: a foreign page whose own name resolves to 127.0.0.1 (DNS rebinding) still sends
// that name.
bool isLocalHostHeader(std::string_view host);

// Whether a peer address is on the loopback interface (127.0.0.0/8, ::1, IPv4-mapped 127.x).
bool isLoopbackAddress(std::string_view address);

// Adds the headers that forbid every other page to show the answer in a frame.
void addFrameProtection(HttpHeaders& headers);

}  // namespace tessary
