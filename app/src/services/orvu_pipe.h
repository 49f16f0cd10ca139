// Requests to the tunnel service, each on its own pipe connection, off the UI
// thread and bounded in time.
#pragma once

#include <QCoroTask>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "services/service_pipe.h"

namespace orvu {

class OrvuPipe {
 public:
  explicit OrvuPipe(ServicePipe::ExchangeOptions options = {});

  // The service's answer object, or none on any failure or once `limit` has
  // passed; a late exchange still runs to its end, its answer discarded.
  QCoro::Task<std::optional<nlohmann::ordered_json>> request(nlohmann::ordered_json fields,
                                                             std::chrono::milliseconds limit) const;

 private:
  ServicePipe::ExchangeOptions m_options;
};

}  // namespace orvu
