#pragma once
// Telling the service manager how the server is doing, through the datagram socket it names in
// $NOTIFY_SOCKET (systemd's Type=notify): "READY=1" once the server listens, "RELOADING=1" and
// "READY=1" around a reload, "STOPPING=1" when the shutdown begins. Without the variable, or when
// the socket cannot be reached, nothing happens: the server runs the same either way.

#include <string_view>

namespace pelk::web {

void notify_service_manager(std::string_view state);

}  // namespace pelk::web
