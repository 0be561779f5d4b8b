// The connection flows of AppModel: connect, release, monitor, switch, disconnect, sign-out,
// quit, account pages and forget device.
#include "app/model/app_model.h"

namespace vz {

Task<> AppModel::monitorConnection(std::shared_ptr<AppModel> model, UUID epoch) {
  // Placeholder until the monitor loop lands: ends at once without touching the model.
  (void)model;
  (void)epoch;
  co_return;
}

}  // namespace vz
