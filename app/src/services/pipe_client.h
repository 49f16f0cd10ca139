// Requests to the tunnel service, each on its own pipe connection, off the UI
// thread and bounded in time.
#pragma once

#include <QCoroTask>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "pipe/service_pipe.h"

namespace orvu {

// An answer object, or why there is none.
struct PipeAnswer {
  std::optional<nlohmann::ordered_json> answer;
  ServicePipe::Failure failure = ServicePipe::Failure::none;
};

class PipeClient {
 public:
  explicit PipeClient(ServicePipe::ExchangeOptions options = {});

  // As `request`, with why it failed: an answer that is not a JSON object,
  // or none within `limit`, is `noAnswer`.
  QCoro::Task<PipeAnswer> exchange(nlohmann::ordered_json fields,
                                   std::chrono::milliseconds limit) const;

  // The service's answer object, or none on any failure or once `limit` has
  // passed; a late exchange still runs to its end, its answer discarded.
  QCoro::Task<std::optional<nlohmann::ordered_json>> request(nlohmann::ordered_json fields,
                                                             std::chrono::milliseconds limit) const;

 private:
  ServicePipe::ExchangeOptions m_options;
};

}  // namespace orvu
