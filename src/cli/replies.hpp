// quillet's JSON replies as the client reads them: the `detail` of a success, or a Failure that
// names the cause of a refusal in words a terminal user understands.
#pragma once

#include "cli/failure.hpp"
#include "cli/http_client.hpp"
#include "utils/json.hpp"

namespace cli {

// The envelope's `detail` when the reply is a 200 with code 200; throws the refusal otherwise.
utils::Json Detail(const Reply& reply);

// The Failure a refused reply (any status but 200) stands for.
Failure Refusal(const Reply& reply);

// The envelope's message, or empty when the body is no envelope.
std::string MessageOf(const Reply& reply);

}  // namespace cli
