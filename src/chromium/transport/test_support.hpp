// Events made up by a test, as the transport would deliver them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "chromium/transport/event_bus.hpp"

namespace kestrane::chromium::test {

inline CdpEvent make_event(std::string method, base::json::Value params = {}, std::optional<std::string> session = {}) {
  CdpEvent e;
  e.method = std::make_shared<const std::string>(std::move(method));
  e.params = std::make_shared<const base::json::Value>(std::move(params));
  if (session) e.session_id = std::make_shared<const std::string>(std::move(*session));
  return e;
}

}  // namespace kestrane::chromium::test
