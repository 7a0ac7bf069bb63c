// Start-up order, route table and serving.
#pragma once

namespace app {

// Runs the service in the working directory on the fixed port; returns the exit status.
int Main();

}  // namespace app
