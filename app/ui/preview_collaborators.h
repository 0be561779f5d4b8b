// What the model is built on in preview mode, which shows fixed data and never reaches the
// tunnel, the sign-in session or the network. Each stand-in refuses any call, so a preview run
// needs neither the tunnel service nor the vendor's servers.
#pragma once

#include <memory>

#include "app/model/authentication_session.h"
#include "app/model/tunnel_managing.h"
#include "core/http_transport.h"

namespace vz::PreviewCollaborators {

/// Never active; every operation fails with `tunnelUnavailable` (`block` does nothing).
std::shared_ptr<TunnelManaging> tunnel();

/// Nobody signed in and nothing to restore; every sign-in fails with `signInRequired`.
std::shared_ptr<AuthenticationSession> authentication();

/// Sends nothing; every request fails with a network `TransportError`.
std::shared_ptr<HTTPTransport> transport();

}  // namespace vz::PreviewCollaborators
